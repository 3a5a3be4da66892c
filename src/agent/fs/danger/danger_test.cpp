#include "agent/fs/danger/danger.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace kestrova::danger {
namespace {

using B = std::vector<uint8_t>;

B bytes(std::string_view s) { return B(s.begin(), s.end()); }
B pad(B b, size_t n) {
  b.resize(std::max(b.size(), n), 0);
  return b;
}
void put32le(B& b, size_t at, uint32_t v) {
  for (int i = 0; i < 4; ++i) b[at + static_cast<size_t>(i)] = static_cast<uint8_t>(v >> (8 * i));
}
void put16le(B& b, size_t at, uint16_t v) {
  b[at] = static_cast<uint8_t>(v);
  b[at + 1] = static_cast<uint8_t>(v >> 8);
}

// An MZ header whose new-header offset is off, with tag written there when it fits.
B mz(uint32_t off, std::string_view tag, size_t size = 256) {
  B b = pad(bytes("MZ"), size);
  put32le(b, 60, off);
  for (size_t i = 0; i < tag.size() && off + i < b.size(); ++i)
    b[off + i] = static_cast<uint8_t>(tag[i]);
  return b;
}

// A zip local header naming name.
B zipEntry(std::string_view name) {
  B b = {0x50, 0x4B, 0x03, 0x04};
  b.resize(30, 0);
  put16le(b, 26, static_cast<uint16_t>(name.size()));
  b.insert(b.end(), name.begin(), name.end());
  b.resize(b.size() + 8, 0);
  return b;
}
B concat(B a, const B& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

TEST(Sniff, EverySignature) {
  B dos = pad(bytes("MZ"), 64);
  put32le(dos, 60, 40);  // the offset points inside the DOS header: plain DOS test decides
  put16le(dos, 2, 100);
  put16le(dos, 8, 4);
  B notDos = dos;
  put16le(notDos, 8, 1);
  B cafe = {0xCA, 0xFE, 0xBA, 0xBE, 0, 0, 0, 2};
  B java = {0xCA, 0xFE, 0xBA, 0xBE, 0, 0, 0, 0x3D};
  B fatLE = {0xBE, 0xBA, 0xFE, 0xCA, 3, 0, 0, 0};
  B iso = pad(B{}, 32774);
  std::copy_n("CD001", 5, iso.begin() + 32769);
  B udf = iso;
  std::copy_n("BEA01", 5, udf.begin() + 32769);
  B shortIso = B(iso.begin(), iso.end() - 1);
  const B vbaFar =
      concat(concat(zipEntry("word/document.xml"), zipEntry("word/vbaProject.bin")), B(100, 0));
  struct Case {
    const char* what;
    B content;
    Kind want;
  } cases[] = {
      {"pe", mz(128, std::string("PE\0\0", 4)), KindPE},
      {"ne", mz(128, "NE"), KindPE},
      {"lx", mz(128, "LX"), KindPE},
      {"header past the sample", mz(1000, "", 64), KindPE},
      {"ne below 64 is not enough",
       [] {
         B b = mz(40, "NE", 64);
         put16le(b, 8, 1);
         return b;
       }(),
       KindUnknown},
      {"plain dos", dos, KindPE},
      {"dos header size 1", notDos, KindUnknown},
      {"mz too short", B{'M', 'Z'}, KindUnknown},
      {"zm",
       [] {
         B b = mz(128, std::string("PE\0\0", 4));
         b[0] = 'Z';
         b[1] = 'M';
         return b;
       }(),
       KindPE},
      {"elf", B{0x7F, 'E', 'L', 'F', 2, 1, 1}, KindELF},
      {"elf bad class", B{0x7F, 'E', 'L', 'F', 3, 1, 1}, KindUnknown},
      {"elf short", B{0x7F, 'E', 'L', 'F', 2, 1}, KindUnknown},
      {"macho 64", B{0xCF, 0xFA, 0xED, 0xFE}, KindMachO},
      {"macho be", B{0xFE, 0xED, 0xFA, 0xCE}, KindMachO},
      {"fat count 2", cafe, KindMachO},
      {"java class", java, KindUnknown},
      {"fat little-endian", fatLE, KindMachO},
      {"script", bytes("#! /bin/sh\n"), KindScript},
      {"script tab", bytes("#!\t/usr/bin/env python"), KindScript},
      {"no slash", bytes("#!sh"), KindUnknown},
      {"blanks then end", bytes("#!  "), KindUnknown},
      {"rpm", B{0xED, 0xAB, 0xEE, 0xDB, 3, 0}, KindLinuxPackage},
      {"deb", bytes("!<arch>\ndebian-binary   "), KindLinuxPackage},
      {"plain ar", bytes("!<arch>\nfoo.o/"), KindUnknown},
      {"zip", zipEntry("word/document.xml"), KindZip},
      {"empty zip", B{0x50, 0x4B, 0x05, 0x06}, KindZip},
      {"spanned zip", B{0x50, 0x4B, 0x07, 0x08}, KindZip},
      {"vba", concat(zipEntry("word/vbaProject.bin"), B(10, 0)), KindZipMacro},
      {"vba later", vbaFar, KindZipMacro},
      {"vba at top level", zipEntry("vbaProject.bin"), KindZipMacro},
      {"vba upper", zipEntry("xl/VBAPROJECT.BIN"), KindZipMacro},
      {"vba without slash", zipEntry("xvbaproject.bin"), KindZip},
      {"vba cut by sample",
       [] {
         B b = zipEntry("word/vbaProject.bin");
         b.resize(40);
         return b;
       }(),
       KindZip},
      {"ole", B{0xD0, 0xCF, 0x11, 0xE0, 0xA1, 0xB1, 0x1A, 0xE1}, KindOLE},
      {"7z", B{0x37, 0x7A, 0xBC, 0xAF, 0x27, 0x1C}, Kind7z},
      {"rar5", B{0x52, 0x61, 0x72, 0x21, 0x1A, 0x07, 0x01, 0x00}, KindRAR},
      {"rar4", B{0x52, 0x61, 0x72, 0x21, 0x1A, 0x07, 0x00}, KindRAR},
      {"vhdx", bytes("vhdxfile"), KindVHDX},
      {"vhd", bytes("conectix"), KindVHD},
      {"iso", iso, KindDiscImage},
      {"udf", udf, KindDiscImage},
      {"iso too short", shortIso, KindUnknown},
      {"empty", B{}, KindUnknown},
      {"text", bytes("hello"), KindUnknown},
  };
  for (const auto& c : cases) EXPECT_EQ(KindName(Sniff(c.content)), KindName(c.want)) << c.what;

  // Only the first 64 KiB count.
  B lateVba = concat(pad(zipEntry("a.xml"), kSniffBytes - 10), zipEntry("word/vbaProject.bin"));
  EXPECT_EQ(Sniff(lateVba), KindZip);
}

TEST(Names, ClassesAndSegments) {
  struct Case {
    std::string name;
    Class want;
  } cases[] = {
      {"setup.exe", ClassExecutable},
      {"photo.jpg", ClassOther},
      {"readme.txt:run.exe", ClassExecutable},
      {"run.exe.", ClassExecutable},
      {"RUN.EXE  ", ClassExecutable},
      {"a/b\\c.Bat", ClassExecutable},
      {"dir.exe/plain.txt", ClassOther},
      {"archive.tar.gz", ClassOther},
      {"x.7Z", ClassArchive},
      {"budget.xlsm", ClassMacro},
      {std::string("a.txt\0b.lnk", 11), ClassExecutable},
      {"", ClassOther},
      {"::", ClassOther},
      {"tool", ClassOther},
      {"App.AppImage", ClassExecutable},
  };
  for (const auto& c : cases) EXPECT_EQ(ClassifyName(c.name).String(), c.want.String()) << c.name;
  EXPECT_EQ(Class{7}.String(), "unknown");
  EXPECT_TRUE(Openable(ClassOther));
  EXPECT_TRUE(Openable(ClassArchive));
  EXPECT_TRUE(Openable(ClassMacro));
  EXPECT_FALSE(Openable(ClassExecutable));
  EXPECT_TRUE(ClassMacro < ClassExecutable);
}

TEST(Assess, Verdicts) {
  const B pe = mz(128, std::string("PE\0\0", 4));
  const B zip = zipEntry("word/document.xml");
  const B vba = zipEntry("word/vbaProject.bin");
  const B elf = {0x7F, 'E', 'L', 'F', 2, 1, 1};
  struct Case {
    const char* name;
    B content;
    Kind kind;
    bool mismatch;
    Class cls;
  } cases[] = {
      {"setup.exe", pe, KindPE, false, ClassExecutable},
      {"photo.jpg", pe, KindPE, true, ClassExecutable},
      {"notes.txt", zip, KindZip, true, ClassArchive},
      {"report.docx", zip, KindZip, false, ClassOther},
      {"report.docx", vba, KindZipMacro, true, ClassMacro},
      {"budget.xlsm", zip, KindZip, false, ClassMacro},
      {"tool", elf, KindELF, false, ClassExecutable},
      {"notes.txt", bytes("just text"), KindUnknown, false, ClassOther},
      {"image.jpg:x.exe", bytes("text"), KindUnknown, false, ClassExecutable},
      // Mismatch looks at the first segment only.
      {"lib.so:evil.txt", elf, KindELF, false, ClassExecutable},
  };
  for (const auto& c : cases) {
    const Assessment a = Assess(c.name, c.content);
    EXPECT_EQ(KindName(a.Signature), KindName(c.kind)) << c.name;
    EXPECT_EQ(a.Mismatch, c.mismatch) << c.name;
    EXPECT_EQ(a.Class.String(), c.cls.String()) << c.name;
  }
  EXPECT_FALSE(Mismatch("anything.xyz", KindUnknown));
  EXPECT_TRUE(Mismatch("", KindPE));
  EXPECT_FALSE(Mismatch("", KindELF));
}

}  // namespace
}  // namespace kestrova::danger
