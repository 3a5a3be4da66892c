// File browsing and transfer messages.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "kep/codes.h"
#include "kep/control.h"
#include "kep/control_msgs.h"
#include "kep/control_test_util.h"
#include "testing/error_matchers.h"

namespace kestrova::kep {
namespace {

const std::string kXfer = "0123456789abcdef";
const std::string kSha = "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855";
const char* kBM = ": kep: bad message";

struct FilesCase {
  std::string msg;
  std::optional<int64_t> rid;  // the request id of the refusal
  std::string text;            // empty: accepted; else the exact cause of the refusal
};

void ExpectCases(const std::vector<FilesCase>& cases) {
  for (const FilesCase& c : cases) {
    SCOPED_TRACE(c.msg.substr(0, 240));
    auto got = ParseControl(c.msg);
    if (c.text.empty()) {
      EXPECT_TRUE(got.has_value()) << got.error().Text();
      continue;
    }
    ASSERT_FALSE(got.has_value());
    const ControlError* ce = base::As<ControlError>(got.error());
    ASSERT_NE(ce, nullptr);
    const size_t q = c.msg.find("\"t\":\"") + 5;
    const std::string type = c.msg.substr(q, c.msg.find('"', q) - q);
    EXPECT_EQ(ce->type, type);
    EXPECT_EQ(ce->rid, c.rid);
    EXPECT_EQ(ce->Code(), CodeBadRequest);
    EXPECT_EQ(ce->err.Text(), c.text);
    EXPECT_THAT(got.error(), testing::IsError(ErrBadMessage));
  }
}

std::string Q(const std::string& s) { return "\"" + s + "\""; }

std::string Entries(int n, const std::string& entry) {
  std::string out;
  for (int i = 0; i < n; ++i) out += (i ? "," : "") + entry;
  return out;
}

TEST(FileMessages, BrowseValidation) {
  const std::string root = R"({"path":"/","label":"","kind":"fixed"})";
  const std::string rr = R"({"t":"fs.roots.result","rid":1,"roots":[)";
  const std::string entry = R"({"name":"a.txt","type":"file","size":3,"mtime":1700000000})";
  const std::string lr = R"({"t":"fs.list.result","rid":2,"path":"/home","entries":[)";
  ExpectCases({
      // fs.roots
      {R"({"t":"fs.roots","rid":0})", 0, ""},
      {R"({"t":"fs.roots","rid":-1})", std::nullopt,
       std::string("fs.roots: rid -1 outside [0, 2^53-1]") + kBM},
      {R"({"t":"fs.roots"})", std::nullopt, std::string("fs.roots: field \"rid\": missing") + kBM},
      // fs.roots.result
      {rr + "]}", 1, ""},
      {rr + R"({"path":"C:/","label":"System","kind":"fixed","total":9007199254740991,"free":0}]})",
       1, ""},
      {rr + Entries(128, root) + "]}", 1, ""},
      {rr + Entries(129, root) + "]}", 1,
       std::string("fs.roots.result: field \"roots\": 129 items, limit 128") + kBM},
      {rr + R"("/"]})", 1,
       std::string("fs.roots.result: field \"roots\": item 0 must be an object") + kBM},
      {rr + R"({"path":"","label":"","kind":"home"}]})", 1,
       std::string("fs.roots.result: root 0 path") + kBM},
      {rr + root + R"(,{"path":"a\u0000","label":"","kind":"home"}]})", 1,
       std::string("fs.roots.result: root 1 path") + kBM},
      {rr + R"({"path":")" + std::string(4097, 'p') + R"(","label":"","kind":"home"}]})", 1,
       std::string("fs.roots.result: root 0 path") + kBM},
      {rr + R"({"path":"/","label":")" + std::string(257, 'l') + R"(","kind":"home"}]})", 1,
       std::string("fs.roots.result: root 0 label") + kBM},
      {rr + R"({"path":"/","label":"","kind":"cdrom"}]})", 1,
       std::string("fs.roots.result: root 0 kind \"cdrom\"") + kBM},
      {rr + R"({"path":"/","label":"","kind":"home","total":-1}]})", 1,
       std::string("fs.roots.result: total -1 outside [0, 2^53-1]") + kBM},
      {rr + R"({"path":"/","label":"","kind":"home","free":-2}]})", 1,
       std::string("fs.roots.result: free -2 outside [0, 2^53-1]") + kBM},
      {rr + R"({"path":"/","kind":"home"}]})", 1,
       std::string("fs.roots.result: field \"label\": missing") + kBM},
      // fs.list
      {R"({"t":"fs.list","rid":3,"path":"/home","limit":1})", 3, ""},
      {R"({"t":"fs.list","rid":3,"path":"/home","cursor":"abc","limit":200})", 3, ""},
      {R"({"t":"fs.list","rid":3,"path":"/home","limit":0})", 3,
       std::string("fs.list: limit 0 outside [1, 200]") + kBM},
      {R"({"t":"fs.list","rid":3,"path":"/home","limit":201})", 3,
       std::string("fs.list: limit 201 outside [1, 200]") + kBM},
      {R"({"t":"fs.list","rid":3,"path":"","limit":5})", 3, std::string("fs.list: path") + kBM},
      {R"({"t":"fs.list","rid":3,"path":")" + std::string(4097, 'p') + R"(","limit":5})", 3,
       std::string("fs.list: path") + kBM},
      {R"({"t":"fs.list","rid":3,"path":"/","cursor":")" + std::string(1025, 'c') +
           R"(","limit":5})",
       3, std::string("fs.list: cursor") + kBM},
      {R"({"t":"fs.list","rid":3,"path":"/"})", 3,
       std::string("fs.list: field \"limit\": missing") + kBM},
      // fs.list.result
      {lr + "]}", 2, ""},
      {lr + Entries(200, entry) + R"(],"next_cursor":"p2"})", 2, ""},
      {lr + Entries(201, entry) + "]}", 2,
       std::string("fs.list.result: field \"entries\": 201 items, limit 200") + kBM},
      {lr + R"({"name":"a","type":"dir","hidden":false,"mtime":0}]})", 2, ""},
      {lr + R"({"name":"a","type":"dir"}]})", 2,
       std::string("fs.list.result: field \"mtime\": missing") + kBM},
      {lr + R"({"name":"a","type":"dir","mtime":-1}]})", 2,
       std::string("fs.list.result: mtime -1 outside [0, 2^53-1]") + kBM},
      {lr + R"({"name":"a","type":"file","size":-5,"mtime":0}]})", 2,
       std::string("fs.list.result: size -5 outside [0, 2^53-1]") + kBM},
      {lr + R"({"name":")" + std::string(1024, 'n') + R"(","type":"file","mtime":0}]})", 2, ""},
      {lr + R"({"name":")" + std::string(1025, 'n') + R"(","type":"file","mtime":0}]})", 2,
       std::string("fs.list.result: entry 0 name") + kBM},
      {lr + entry + R"(,{"name":"","type":"file","mtime":0}]})", 2,
       std::string("fs.list.result: entry 1 name") + kBM},
      {lr + R"({"name":"a\u0000b","type":"file","mtime":0}]})", 2,
       std::string("fs.list.result: entry 0 name") + kBM},
      {lr + R"({"name":"a","type":"link","mtime":0}]})", 2,
       std::string("fs.list.result: entry 0 type \"link\"") + kBM},
      // "hidden" is read before the entry's other members.
      {lr + R"({"hidden":"yes"}]})", 2,
       std::string("fs.list.result: field \"hidden\": must be a boolean") + kBM},
      {lr + R"(],"next_cursor":")" + std::string(1025, 'c') + R"("})", 2,
       std::string("fs.list.result: next_cursor") + kBM},
      {R"({"t":"fs.list.result","rid":2,"path":"","entries":[]})", 2,
       std::string("fs.list.result: path") + kBM},
  });
}

TEST(FileMessages, TransferValidation) {
  const std::string offer = R"({"t":"file.offer","rid":4,"xfer_id":")" + kXfer + R"(",)";
  const std::string dec = R"({"t":"file.decision","rid":5,"xfer_id":")" + kXfer + R"(",)";
  const std::string done = R"({"t":"file.done","xfer_id":")" + kXfer + R"(")";
  std::string wide1024;
  for (int i = 0; i < 1024; ++i) wide1024 += "\xD0\xB6";
  ExpectCases({
      // file.offer
      {offer + R"("name":"report.pdf","size":0})", 4, ""},
      {offer + R"("name":"report.pdf","size":10,"sha256":)" + Q(kSha) +
           R"(,"mime":"application/pdf"})",
       4, ""},
      {offer + R"("name":"report.pdf","size":10,"sha256":"","mime":""})", 4, ""},
      {offer + R"("name":")" + std::string(1024, 'n') + R"(","size":1})", 4, ""},
      {offer + R"("name":")" + std::string(1025, 'n') + R"(","size":1})", 4,
       std::string("file.offer: name") + kBM},
      {offer + R"("name":")" + wide1024 + R"(","size":1})", 4,
       std::string("file.offer: name") + kBM},
      {offer + R"("name":"","size":1})", 4, std::string("file.offer: name") + kBM},
      {offer + R"("name":"a\u0000b","size":1})", 4, std::string("file.offer: name") + kBM},
      {offer + R"("name":"evil\u202etxt.exe","size":1})", 4, std::string("file.offer: name") + kBM},
      {offer + R"("name":"a","size":-1})", 4,
       std::string("file.offer: size -1 outside [0, 2^53-1]") + kBM},
      {offer + R"("name":"a","size":1,"sha256":)" + Q(std::string(64, 'E')) + "}", 4,
       std::string("file.offer: sha256 must be 64 lowercase hex digits") + kBM},
      {offer + R"("name":"a","size":1,"mime":")" + std::string(256, 'm') + R"("})", 4,
       std::string("file.offer: mime") + kBM},
      {offer + R"("name":"a"})", 4, std::string("file.offer: field \"size\": missing") + kBM},
      {R"({"t":"file.offer","rid":4,"xfer_id":"0123456789ABCDEF","name":"a","size":1})", 4,
       std::string("file.offer: xfer_id must be 16 lowercase hex digits") + kBM},
      // file.request
      {R"({"t":"file.request","rid":6,"xfer_id":")" + kXfer + R"(","path":"/etc/hosts"})", 6, ""},
      {R"({"t":"file.request","rid":6,"xfer_id":")" + kXfer + R"(","path":""})", 6,
       std::string("file.request: path") + kBM},
      {R"({"t":"file.request","rid":6,"xfer_id":"abc","path":"/x"})", 6,
       std::string("file.request: xfer_id must be 16 lowercase hex digits") + kBM},
      {R"({"t":"file.request","xfer_id":")" + kXfer + R"(","path":"/x"})", std::nullopt,
       std::string("file.request: field \"rid\": missing") + kBM},
      // file.decision
      {dec + R"("decision":"deny"})", 5, ""},
      {dec + R"("decision":"allow_once","name":"a.txt","size":12,"sha256":)" + Q(kSha) + "}", 5,
       ""},
      {dec + R"("decision":"allow"})", 5, std::string("file.decision: decision \"allow\"") + kBM},
      {dec + R"("decision":"deny","name":"a\u202eb"})", 5,
       std::string("file.decision: name") + kBM},
      {dec + R"("decision":"deny","name":")" + std::string(1025, 'n') + R"("})", 5,
       std::string("file.decision: name") + kBM},
      {dec + R"("decision":"deny","size":-1})", 5,
       std::string("file.decision: size -1 outside [0, 2^53-1]") + kBM},
      {dec + R"("decision":"deny","sha256":"abc"})", 5,
       std::string("file.decision: sha256 must be 64 lowercase hex digits") + kBM},
      // file.done: size and sha256 together, or verified
      {done + R"(,"size":5,"sha256":)" + Q(kSha) + "}", std::nullopt, ""},
      {done + R"(,"verified":false})", std::nullopt, ""},
      {done + R"(,"size":5,"sha256":)" + Q(kSha) + R"(,"verified":true,"status":"stored"})",
       std::nullopt, ""},
      {done + R"(,"size":5})", std::nullopt,
       std::string("file.done: size and sha256 go together") + kBM},
      {done + R"(,"sha256":)" + Q(kSha) + R"(,"verified":true})", std::nullopt,
       std::string("file.done: size and sha256 go together") + kBM},
      {done + "}", std::nullopt,
       std::string("file.done: needs size and sha256, or verified") + kBM},
      {done + R"(,"size":-1,"sha256":)" + Q(kSha) + "}", std::nullopt,
       std::string("file.done: size -1 outside [0, 2^53-1]") + kBM},
      {done + R"(,"size":1,"sha256":)" + Q(kSha.substr(1) + "G") + "}", std::nullopt,
       std::string("file.done: sha256 must be 64 lowercase hex digits") + kBM},
      {done + R"(,"verified":true,"status":"Stored"})", std::nullopt,
       std::string("file.done: status \"Stored\"") + kBM},
      // file.cancel
      {R"({"t":"file.cancel","xfer_id":")" + kXfer + R"(","reason":"session_end"})", std::nullopt,
       ""},
      {R"({"t":"file.cancel","xfer_id":")" + kXfer + R"(","reason":"cancelled"})", std::nullopt,
       std::string("file.cancel: reason \"cancelled\"") + kBM},
      // file.error
      {R"({"t":"file.error","xfer_id":")" + kXfer + R"(","code":"disk_full","message":""})",
       std::nullopt, ""},
      {R"({"t":"file.error","xfer_id":")" + kXfer + R"(","code":"busy","message":"x"})",
       std::nullopt, std::string("file.error: code \"busy\"") + kBM},
      {R"({"t":"file.error","xfer_id":")" + kXfer + R"(","code":"hash_mismatch","message":")" +
           std::string(1025, 'm') + R"("})",
       std::nullopt, std::string("file.error: message too long or has control characters") + kBM},
      {R"({"t":"file.error","xfer_id":")" + kXfer + R"(","code":"hash_mismatch"})", std::nullopt,
       std::string("file.error: field \"message\": missing") + kBM},
  });
}

TEST(FileMessages, TheTenFileErrorCodes) {
  const std::vector<std::string> want = {
      "permission_denied", "too_large", "disk_full", "hash_mismatch", "changed",
      "not_found",         "os_error",  "quota",     "queue_full",    "rate_limited"};
  ASSERT_EQ(kFileErrorCodes.size(), want.size());
  for (size_t i = 0; i < want.size(); ++i) EXPECT_EQ(kFileErrorCodes[i].String(), want[i]);
  // Of all wire codes, exactly these ten pass; every one is written back as read.
  size_t accepted = 0;
  for (const Code& c : kAllCodes) {
    CtlFileError e;
    e.xfer_id = kXfer;
    e.code = c;
    e.message = "m";
    auto text = MarshalControl(e);
    EXPECT_EQ(text.has_value(), ValidFileErrorCode(c)) << c.String();
    if (!text) continue;
    ++accepted;
    EXPECT_EQ(*text, R"({"t":"file.error","xfer_id":")" + kXfer + R"(","code":")" + c.String() +
                         R"(","message":"m"})");
    EXPECT_TRUE(ParseControl(*text).has_value());
  }
  EXPECT_EQ(accepted, 10u);
}

void ExpectFilesRoundTrip(const std::string& in, const std::string& out = "") {
  testutil::ExpectControlRoundTrip(in, out);
}

TEST(FileMessages, Writing) {
  ExpectFilesRoundTrip(R"({"t":"fs.roots","rid":7})");
  ExpectFilesRoundTrip(R"({"t":"fs.roots.result","rid":7,"roots":[]})");
  ExpectFilesRoundTrip(
      R"({"t":"fs.roots.result","rid":7,"roots":[{"path":"/home/ann","label":"Home","kind":"home","total":1000,"free":10},{"path":"/mnt/usb","label":"","kind":"removable"}]})");
  ExpectFilesRoundTrip(R"({"t":"fs.list","rid":8,"path":"/home","limit":50})");
  ExpectFilesRoundTrip(R"({"t":"fs.list","rid":8,"path":"/home","cursor":"","limit":50})",
                       R"({"t":"fs.list","rid":8,"path":"/home","limit":50})");
  ExpectFilesRoundTrip(R"({"t":"fs.list","rid":8,"path":"/home","cursor":"k=12","limit":50})");
  ExpectFilesRoundTrip(R"({"t":"fs.list.result","rid":8,"path":"/home","entries":[]})");
  // hidden is written only when true; size only when present; next_cursor only when given.
  ExpectFilesRoundTrip(
      R"({"t":"fs.list.result","rid":8,"path":"/home","entries":[{"hidden":false,"name":".","mtime":5,"type":"dir"},{"name":".bashrc","type":"file","size":220,"mtime":1700000000,"hidden":true}],"next_cursor":""})",
      R"({"t":"fs.list.result","rid":8,"path":"/home","entries":[{"name":".","type":"dir","mtime":5},{"name":".bashrc","type":"file","size":220,"mtime":1700000000,"hidden":true}]})");
  ExpectFilesRoundTrip(
      R"({"t":"fs.list.result","rid":8,"path":"/home","entries":[{"name":"x","type":"symlink","mtime":0}],"next_cursor":"k=13"})");
  ExpectFilesRoundTrip(R"({"t":"file.offer","rid":9,"xfer_id":")" + kXfer +
                       R"(","name":"a.txt","size":3,"sha256":")" + kSha +
                       R"(","mime":"text/plain"})");
  ExpectFilesRoundTrip(
      R"({"t":"file.offer","rid":9,"xfer_id":")" + kXfer +
          R"(","name":"a.txt","size":3,"sha256":"","mime":""})",
      R"({"t":"file.offer","rid":9,"xfer_id":")" + kXfer + R"(","name":"a.txt","size":3})");
  ExpectFilesRoundTrip(R"({"t":"file.request","rid":10,"xfer_id":")" + kXfer + R"(","path":"/a"})");
  ExpectFilesRoundTrip(R"({"t":"file.decision","rid":10,"xfer_id":")" + kXfer +
                       R"(","decision":"allow_once","name":"a","size":0,"sha256":")" + kSha +
                       R"("})");
  ExpectFilesRoundTrip(R"({"t":"file.decision","rid":10,"xfer_id":")" + kXfer +
                       R"(","decision":"timeout"})");
  ExpectFilesRoundTrip(R"({"t":"file.done","xfer_id":")" + kXfer + R"(","verified":false})");
  ExpectFilesRoundTrip(R"({"t":"file.done","xfer_id":")" + kXfer + R"(","size":3,"sha256":")" +
                       kSha + R"(","verified":true,"status":"stored"})");
  ExpectFilesRoundTrip(R"({"t":"file.cancel","xfer_id":")" + kXfer + R"(","reason":"revoked"})");
  ExpectFilesRoundTrip(R"({"t":"file.error","xfer_id":")" + kXfer +
                       R"(","code":"not_found","message":"not_found"})");
}

TEST(FileMessages, TrialMarshalOfOneEntry) {
  // The file service learns whether an entry can be sent by marshalling a one-entry page.
  const auto trial = [](FSEntry e) {
    CtlFSListResult page;
    page.rid = 1;
    page.path = "/home/ann";
    page.entries.push_back(std::move(e));
    return MarshalControl(page);
  };
  auto ok = trial({.name = "notes.txt", .type = FSEntryFile, .size = 12, .mtime = 1700000000});
  ASSERT_TRUE(ok.has_value()) << ok.error().Text();
  EXPECT_EQ(
      *ok,
      R"({"t":"fs.list.result","rid":1,"path":"/home/ann","entries":[{"name":"notes.txt","type":"file","size":12,"mtime":1700000000}]})");
  auto hidden = trial({.name = ".cache", .type = FSEntryDir, .mtime = 0, .hidden = true});
  ASSERT_TRUE(hidden.has_value());
  EXPECT_NE(hidden->find(R"("mtime":0,"hidden":true})"), std::string::npos);

  for (const std::string& name :
       {std::string(), std::string("a\0b", 3), std::string("\xFF\xFE"), std::string(1025, 'n')}) {
    auto got = trial({.name = name, .type = FSEntryFile, .mtime = 1});
    ASSERT_FALSE(got.has_value()) << name.size();
    EXPECT_EQ(got.error().Text(),
              "marshal ke.control: fs.list.result: entry 0 name: kep: bad message");
  }
  auto neg = trial({.name = "old", .type = FSEntryFile, .mtime = -1});
  ASSERT_FALSE(neg.has_value());
  EXPECT_EQ(neg.error().Text(),
            "marshal ke.control: fs.list.result: mtime -1 outside [0, 2^53-1]: kep: bad message");
  auto badType = trial({.name = "dev", .type = FSEntryType("device"), .mtime = 1});
  ASSERT_FALSE(badType.has_value());
  EXPECT_EQ(badType.error().Text(),
            "marshal ke.control: fs.list.result: entry 0 type \"device\": kep: bad message");
}

TEST(FileMessages, RecordsOnBothSides) {
  CtlFileDone d;
  d.xfer_id = kXfer;
  d.verified = true;
  d.status = FileDoneStored;
  auto text = MarshalControl(d);
  ASSERT_TRUE(text.has_value()) << text.error().Text();
  EXPECT_EQ(*text,
            R"({"t":"file.done","xfer_id":")" + kXfer + R"(","verified":true,"status":"stored"})");
  auto back = ParseControl(*text);
  ASSERT_TRUE(back.has_value());
  const auto& d2 = dynamic_cast<const CtlFileDone&>(**back);
  EXPECT_EQ(d2.verified, std::optional<bool>(true));
  EXPECT_FALSE(d2.size.has_value());
  EXPECT_EQ(d2.status, FileDoneStored);

  CtlFSRootsResult r;
  r.rid = 3;
  r.roots.push_back({.path = "/", .label = "", .kind = RootFixed, .free = 5});
  text = MarshalControl(r);
  ASSERT_TRUE(text.has_value());
  EXPECT_EQ(
      *text,
      R"({"t":"fs.roots.result","rid":3,"roots":[{"path":"/","label":"","kind":"fixed","free":5}]})");
  back = ParseControl(*text);
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ(dynamic_cast<const CtlFSRootsResult&>(**back).roots, r.roots);
}

}  // namespace
}  // namespace kestrova::kep
