#include "base/error.h"

#include <cerrno>
#include <cstring>

namespace kestrova::base {

namespace {
const std::string kNilText = "<nil>";
const std::vector<Error> kNoCauses;
}  // namespace

Error Error::New(std::string text) {
  auto node = std::make_shared<Node>();
  node->text = std::move(text);
  return Error(std::move(node));
}

Error Error::Wrap(std::string text, std::vector<Error> causes) {
  auto node = std::make_shared<Node>();
  node->text = std::move(text);
  for (auto& c : causes) {
    if (c) node->causes.push_back(std::move(c));
  }
  return Error(std::move(node));
}

Error Error::System(std::error_code code, std::string text) {
  auto node = std::make_shared<Node>();
  node->text = std::move(text);
  node->code = code;
  return Error(std::move(node));
}

Error Error::FromErrno(int errnum, std::string_view op) {
  std::string text(op);
  if (!text.empty()) text += ": ";
  text += std::strerror(errnum);
  return System(std::error_code(errnum, std::generic_category()), std::move(text));
}

const std::string& Error::Text() const { return node_ ? node_->text : kNilText; }

const std::vector<Error>& Error::Causes() const { return node_ ? node_->causes : kNoCauses; }

std::optional<std::error_code> Error::OwnCode() const { return node_ ? node_->code : std::nullopt; }

bool Is(const Error& err, const Error& target) {
  if (!err || !target) return err.SameAs(target);
  if (err.SameAs(target)) return true;
  for (const Error& cause : err.Causes()) {
    if (Is(cause, target)) return true;
  }
  return false;
}

std::optional<std::error_code> SystemCode(const Error& err) {
  if (!err) return std::nullopt;
  if (auto code = err.OwnCode()) return code;
  for (const Error& cause : err.Causes()) {
    if (auto code = SystemCode(cause)) return code;
  }
  return std::nullopt;
}

namespace {
bool HasCondition(const Error& err, std::errc cond) {
  auto code = SystemCode(err);
  return code && *code == std::make_error_condition(cond);
}
}  // namespace

bool IsNotExist(const Error& err) {
  return HasCondition(err, std::errc::no_such_file_or_directory);
}
bool IsExist(const Error& err) { return HasCondition(err, std::errc::file_exists); }
bool IsPermission(const Error& err) {
  return HasCondition(err, std::errc::permission_denied) ||
         HasCondition(err, std::errc::operation_not_permitted);
}

Error Join(std::vector<Error> errs) {
  std::vector<Error> kept;
  for (auto& e : errs) {
    if (e) kept.push_back(std::move(e));
  }
  if (kept.empty()) return Error();
  if (kept.size() == 1) return kept.front();
  std::string text;
  for (size_t i = 0; i < kept.size(); ++i) {
    if (i) text += '\n';
    text += kept[i].Text();
  }
  return Error::Wrap(std::move(text), std::move(kept));
}

}  // namespace kestrova::base
