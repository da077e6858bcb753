// Parsing and applying the JSON form of a registry tree (reg_file.h).
//
// The parser is nlohmann's, fed through an iterator that counts lines, with a SAX handler
// that builds the document and notes the line of every value by its JSON pointer; the
// checks then name the line of the object or member they refuse.
#include "reg_file.h"

#include <cstdint>
#include <iterator>
#include <map>
#include <nlohmann/json.hpp>
#include <utility>

#include "eventlog_query.h"
#include "rack_platform_test.h"

namespace rackctl {

// Gives only the number, so status 2 reads as "status 2"; callers put the key or value it concerns
// in front.
std::string StatusText(LSTATUS status) {
  return "status " + std::to_string(status);
}

// Folds only A to Z, byte by byte, whatever the locale: "System" equals "SYSTEM", while bytes
// outside ASCII must match exactly. Strings of different length are never equal.
bool EqualNoCase(const std::string& a, const std::string& b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

// Strips the root's name when text carries it, in any case: "hkey_local_machine\SYSTEM" gives
// "SYSTEM", and the bare root or an empty text gives "", the root itself. A path without the root
// is taken as already relative, so a caller that insists on the root must check for it separately,
// as Checker::Key does. When the result is false, *below is left untouched.
bool BelowRoot(const std::string& text, std::string* below) {
  std::string root = kRegRootName;
  if (EqualNoCase(text.substr(0, root.size()), root)) {
    // The comparison above includes lengths, so text is at least as long as root from here on;
    // this test then makes the index below it valid.
    if (text.size() == root.size()) {
      below->clear();
      return true;
    }
    if (text[root.size()] != '\\') {
      *below = text;
      return true;
    }
    *below = text.substr(root.size() + 1);
    return true;
  }
  // Another root, such as HKEY_USERS, is refused here instead of being looked up as a key name
  // below this one.
  if (text.rfind("HKEY_", 0) == 0 || text.rfind("hkey_", 0) == 0) return false;
  *below = text;
  return true;
}

// Empty names are dropped without notice: "A\\B\" with a doubled and a trailing backslash still
// gives A and B. A caller that must refuse empty names has to look at the text before splitting
// it.
std::vector<std::string> SplitKeyPath(const std::string& path) {
  std::vector<std::string> names;
  size_t pos = 0;
  while (pos < path.size()) {
    size_t slash = path.find('\\', pos);
    if (slash == std::string::npos) slash = path.size();
    if (slash > pos) names.push_back(path.substr(pos, slash - pos));
    pos = slash + 1;
  }
  return names;
}

namespace {

using Json = nlohmann::ordered_json;

// Two digits make one byte, the high half first: "0a1b" gives 0x0a, 0x1b. An empty text is valid
// and gives no bytes; an odd length is refused before *out is touched, but a bad digit leaves the
// bytes before it in *out.
bool Unhex(const std::string& text, std::vector<BYTE>* out) {
  if (text.size() % 2 != 0) return false;
  out->clear();
  out->reserve(text.size() / 2);
  auto nibble = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  for (size_t i = 0; i < text.size(); i += 2) {
    int hi = nibble(text[i]), lo = nibble(text[i + 1]);
    if (hi < 0 || lo < 0) return false;
    out->push_back(static_cast<BYTE>(hi * 16 + lo));
  }
  return true;
}

// ---- the document with its lines ------------------------------------------------------

// The line of the character read last; a newline belongs to the line it ends.
struct LineCount {
  // The line that the next character to be read stands on, counted from 1.
  size_t next = 1;
  size_t last = 1;
};

class CountingIterator {
 public:
  using iterator_category = std::input_iterator_tag;
  using value_type = char;
  using difference_type = std::ptrdiff_t;
  using pointer = const char*;
  using reference = const char&;

  // The position belongs to each copy but the count is shared through the pointer, so the parser
  // may copy the iterator and the builder still sees the progress. The LineCount must outlive all
  // copies.
  CountingIterator(const char* at, LineCount* count) : at_(at), count_(count) {}
  reference operator*() const { return *at_; }
  CountingIterator& operator++() {
    // The order matters: last takes the line before a newline moves next on. The parser finds the
    // end of a number by reading one character further, so for "3" followed by a newline the count
    // must still name the line of the 3.
    count_->last = count_->next;
    if (*at_ == '\n') ++count_->next;
    ++at_;
    return *this;
  }
  CountingIterator operator++(int) {
    CountingIterator before = *this;
    ++*this;
    return before;
  }
  bool operator==(const CountingIterator& o) const { return at_ == o.at_; }
  bool operator!=(const CountingIterator& o) const { return at_ != o.at_; }

 private:
  const char* at_;
  LineCount* count_;
};

// The line of every value of the document, found by its place: node 0 is the document,
// and each value is the child of its list or object under its index or key. A place costs
// its own name only, so the index grows with the document, not with its depth.
class LineIndex {
 public:
  static constexpr size_t kNone = static_cast<size_t>(-1);
  LineIndex() : lines_(1, 0) {}
  // The node of `name` below `parent`, made when new; its line is `line` either way (a
  // key given twice is the later one, as in the document).
  size_t Note(size_t parent, const std::string& name, size_t line) {
    auto [it, made] = children_.try_emplace({parent, name}, lines_.size());
    if (made) lines_.push_back(line);
    lines_[it->second] = line;
    return it->second;
  }
  void NoteTop(size_t line) { lines_[0] = line; }
  size_t Child(size_t parent, const std::string& name) const {
    if (parent == kNone) return kNone;
    auto it = children_.find({parent, name});
    return it == children_.end() ? kNone : it->second;
  }
  size_t Line(size_t node) const { return node == kNone ? 0 : lines_[node]; }

 private:
  std::map<std::pair<size_t, std::string>, size_t> children_;
  std::vector<size_t> lines_;
};

// Builds the document and notes, for every value, the line on which the parser met it
// (an object or a list: its opening bracket). A document nested deeper than a key tree
// can be is refused before it is built.
class LineNotingBuilder {
 public:
  using number_integer_t = Json::number_integer_t;
  using number_unsigned_t = Json::number_unsigned_t;
  using number_float_t = Json::number_float_t;
  using string_t = Json::string_t;
  using binary_t = Json::binary_t;

  LineNotingBuilder(Json* root, const LineCount* count, LineIndex* lines)
      : dom_(*root, false), count_(count), lines_(lines) {}

  bool null() { return Scalar(dom_.null()); }
  bool boolean(bool v) { return Scalar(dom_.boolean(v)); }
  bool number_integer(number_integer_t v) { return Scalar(dom_.number_integer(v)); }
  bool number_unsigned(number_unsigned_t v) { return Scalar(dom_.number_unsigned(v)); }
  bool number_float(number_float_t v, const string_t& s) { return Scalar(dom_.number_float(v, s)); }
  bool string(string_t& v) { return Scalar(dom_.string(v)); }
  bool binary(binary_t& v) { return Scalar(dom_.binary(v)); }
  bool start_object(std::size_t n) { return Open(false) && dom_.start_object(n); }
  bool key(string_t& k) {
    frames_.back().key = k;
    return dom_.key(k);
  }
  bool end_object() {
    Close();
    return dom_.end_object();
  }
  bool start_array(std::size_t n) { return Open(true) && dom_.start_array(n); }
  bool end_array() {
    Close();
    return dom_.end_array();
  }
  template <class Exception>
  bool parse_error(std::size_t position, const std::string& token, const Exception& ex) {
    return dom_.parse_error(position, token, ex);
  }
  bool tooDeep() const { return tooDeep_; }

 private:
  struct Frame {
    size_t node;
    bool isArray = false;
    size_t index = 0;
    std::string key;
  };

  size_t NoteHere() {
    if (frames_.empty()) {
      lines_->NoteTop(count_->last);
      return 0;
    }
    const Frame& f = frames_.back();
    return lines_->Note(f.node, f.isArray ? std::to_string(f.index) : f.key, count_->last);
  }
  void Next() {
    if (!frames_.empty() && frames_.back().isArray) ++frames_.back().index;
  }
  bool Scalar(bool ok) {
    NoteHere();
    Next();
    return ok;
  }
  bool Open(bool isArray) {
    if (frames_.size() >= kMaxRegFileDepth) {
      tooDeep_ = true;
      return false;
    }
    size_t node = NoteHere();
    frames_.push_back(Frame{node, isArray, 0, {}});
    return true;
  }
  void Close() {
    if (!frames_.empty()) frames_.pop_back();
    Next();
  }

  nlohmann::detail::json_sax_dom_parser<Json> dom_;
  const LineCount* count_;
  LineIndex* lines_;
  std::vector<Frame> frames_;
  bool tooDeep_ = false;
};

// ---- the checks --------------------------------------------------------------------------

class Checker {
 public:
  Checker(const LineIndex& lines, RegFileError* error) : lines_(lines), error_(error) {}

  // One key object at node; parentPath is empty for the top key, whose path may name any
  // key below HKEY_LOCAL_MACHINE.
  bool Key(const Json& j, size_t node, const std::string& parentPath, std::string* topBelow,
           RegFileKey* out) {
    out->line = lines_.Line(node);
    auto pathIt = j.is_object() ? j.find("path") : j.end();
    if (!j.is_object() || pathIt == j.end() || !pathIt->is_string())
      return Refuse(node, "a key without a \"path\" string" +
                              (parentPath.empty() ? std::string() : " below " + parentPath));
    std::string path = pathIt->get<std::string>();
    const size_t at = lines_.Child(node, "path");
    if (parentPath.empty()) {
      if (!BelowRoot(path, topBelow) ||
          !EqualNoCase(path.substr(0, sizeof kRegRootName - 1), kRegRootName))
        return Refuse(at, "the top key's path does not start with " + std::string(kRegRootName) +
                              ": " + path);
      // The registry takes one trailing backslash, but no empty name before it.
      if (!topBelow->empty() &&
          ((*topBelow)[0] == '\\' || topBelow->find("\\\\") != std::string::npos))
        return Refuse(at, "an empty key name in " + path);
      for (const auto& n : SplitKeyPath(*topBelow))
        if (n.size() > kMaxKeyNameLength)
          return Refuse(at, "a key name longer than 255 characters in " + path);
      if (path.find('\0') != std::string::npos)
        return Refuse(at, "a key path with a NUL character: " + PrintableText(path));
    } else {
      std::string prefix = parentPath + "\\";
      std::string name = path.substr(std::min(prefix.size(), path.size()));
      if (path.find('\0') != std::string::npos)
        return Refuse(at, "a key path with a NUL character: " + PrintableText(path));
      if (!EqualNoCase(path.substr(0, prefix.size()), prefix) || name.empty() ||
          name.find('\\') != std::string::npos || name.size() > kMaxKeyNameLength)
        return Refuse(at, "subkey " + path + " is not one level below " + parentPath);
      out->name = name;
    }
    if (auto it = j.find("volatile"); it != j.end()) {
      if (!it->is_boolean())
        return Refuse(lines_.Child(node, "volatile"), path + ": \"volatile\" is not true or false");
      out->isVolatile = it->get<bool>();
    }
    auto values = j.find("values");
    auto subkeys = j.find("subkeys");
    if (values != j.end()) {
      const size_t list = lines_.Child(node, "values");
      if (!values->is_array()) return Refuse(list, path + ": \"values\" is not a list");
      size_t i = 0;
      for (const auto& v : *values) {
        RegFileValue value;
        if (!Value(v, lines_.Child(list, std::to_string(i++)), path, &value)) return false;
        out->values.push_back(std::move(value));
      }
    }
    if (subkeys != j.end()) {
      const size_t list = lines_.Child(node, "subkeys");
      if (!subkeys->is_array()) return Refuse(list, path + ": \"subkeys\" is not a list");
      size_t i = 0;
      for (const auto& sub : *subkeys) {
        RegFileKey key;
        std::string ignored;
        if (!Key(sub, lines_.Child(list, std::to_string(i++)), path, &ignored, &key)) return false;
        out->subkeys.push_back(std::move(key));
      }
    }
    return true;
  }

 private:
  bool Value(const Json& v, size_t node, const std::string& path, RegFileValue* value) {
    value->line = lines_.Line(node);
    if (!v.is_object() || !v.contains("name") || !v["name"].is_string() || !v.contains("type") ||
        !v["type"].is_number_unsigned() || v["type"].get<uint64_t>() > 0xFFFFFFFFull ||
        !v.contains("data") || !v["data"].is_string() ||
        !Unhex(v["data"].get<std::string>(), &value->data))
      return Refuse(
          node, path + ": a value needs \"name\" (text), \"type\" (a number) and \"data\" (hex)");
    value->name = v["name"].get<std::string>();
    // The calls take names as C strings: a NUL would cut the name and write another value.
    if (value->name.find('\0') != std::string::npos)
      return Refuse(node,
                    path + ": a value name with a NUL character: " + PrintableText(value->name));
    if (value->name.size() > kMaxValueNameLength)
      return Refuse(node, path + ": a value name longer than 16383 characters");
    value->type = static_cast<DWORD>(v["type"].get<uint64_t>());
    return true;
  }

  bool Refuse(size_t node, std::string message) {
    error_->kind = RegFileError::Kind::Content;
    error_->line = lines_.Line(node);
    error_->message = std::move(message);
    return false;
  }

  const LineIndex& lines_;
  RegFileError* error_;
};

// ---- applying ------------------------------------------------------------------------------

LSTATUS Refused(LSTATUS status, size_t line, std::string message, RegFileError* error) {
  error->kind = RegFileError::Kind::Store;
  error->status = status;
  error->line = line;
  error->message = std::move(message);
  return status;
}

// Writes the values of k into the open key, then creates and fills its subkeys depth first. It
// only sets and creates: what the store holds and the file does not mention stays. It stops at the
// first failure and leaves undoing the earlier writes to ApplyRegFile.
LSTATUS WriteKey(HKEY key, const RegFileKey& k, const std::string& path, RegFileError* error) {
  for (const auto& v : k.values) {
    LSTATUS s =
        RegSetValueExA(key, v.name.c_str(), 0, v.type, v.data.empty() ? nullptr : v.data.data(),
                       static_cast<DWORD>(v.data.size()));
    if (s != ERROR_SUCCESS)
      return Refused(s, v.line, path + " value " + v.name + ": " + StatusText(s), error);
  }
  for (const auto& sub : k.subkeys) {
    HKEY child = nullptr;
    std::string childPath = path + "\\" + sub.name;
    LSTATUS s = RegCreateKeyExA(key, sub.name.c_str(), 0, nullptr,
                                sub.isVolatile ? REG_OPTION_VOLATILE : REG_OPTION_NON_VOLATILE,
                                KEY_ALL_ACCESS, nullptr, &child, nullptr);
    if (s != ERROR_SUCCESS) return Refused(s, sub.line, childPath + ": " + StatusText(s), error);
    s = WriteKey(child, sub, childPath, error);
    // Closed before s is looked at, so a failed write below does not leak the handle. The write's
    // own error takes precedence over that of the close.
    LSTATUS closed = RegCloseKey(child);
    if (s != ERROR_SUCCESS) return s;
    if (closed != ERROR_SUCCESS)
      return Refused(closed, sub.line, childPath + ": " + StatusText(closed), error);
  }
  return ERROR_SUCCESS;
}

}  // namespace

bool ParseRegFile(const std::string& text, RegFile* file, RegFileError* error) {
  *file = RegFile();
  *error = RegFileError();
  Json j;
  LineCount count;
  LineIndex lines;
  LineNotingBuilder builder(&j, &count, &lines);
  CountingIterator first(text.data(), &count), last(text.data() + text.size(), &count);
  if (!Json::sax_parse(first, last, &builder) || j.is_discarded()) {
    error->kind = builder.tooDeep() ? RegFileError::Kind::Content : RegFileError::Kind::NotJson;
    error->line = count.last;
    error->message = builder.tooDeep() ? "nested deeper than a key tree may be (" +
                                             std::to_string(kMaxRegFileKeyDepth) + " keys)"
                                       : "not JSON";
    return false;
  }
  Checker checker(lines, error);
  return checker.Key(j, 0, "", &file->below, &file->top);
}

LSTATUS ApplyRegFile(const RegFile& file, RegFileError* error) {
  *error = RegFileError();
  // One unit of work for all of it: the outermost handle stays open throughout.
  HKEY root = nullptr;
  LSTATUS s = RegOpenKeyExA(HKEY_LOCAL_MACHINE, "", 0, KEY_ALL_ACCESS, &root);
  if (s != ERROR_SUCCESS) return Refused(s, 0, "cannot open the registry: " + StatusText(s), error);
  HKEY key = root;
  std::string path = kRegRootName;
  // With nothing below the root, key stays equal to root and the top key's values go into the root
  // itself.
  if (!file.below.empty()) {
    s = RegCreateKeyExA(root, file.below.c_str(), 0, nullptr,
                        file.top.isVolatile ? REG_OPTION_VOLATILE : REG_OPTION_NON_VOLATILE,
                        KEY_ALL_ACCESS, nullptr, &key, nullptr);
    path += "\\" + file.below;
    if (s != ERROR_SUCCESS) {
      // Must come before the close, because closing the outermost handle commits whatever the unit
      // still holds.
      rackplat::RegDiscardUnit();
      RegCloseKey(root);
      return Refused(s, file.top.line, "cannot create " + path + ": " + StatusText(s), error);
    }
  }
  s = WriteKey(key, file.top, path, error);
  // A refusal half-way leaves the keys and values before it in the unit: drop them, so
  // that the file lands whole or not at all.
  if (s != ERROR_SUCCESS) rackplat::RegDiscardUnit();
  // The inner handle goes first and root last, as closing root ends the unit. When key is root it
  // must not be closed twice.
  LSTATUS closed = key != root ? RegCloseKey(key) : ERROR_SUCCESS;
  LSTATUS committed = RegCloseKey(root);
  // WriteKey has already filled *error, so its status is returned ahead of those of the closes.
  if (s != ERROR_SUCCESS) return s;
  if (closed != ERROR_SUCCESS || committed != ERROR_SUCCESS) {
    LSTATUS failed = closed != ERROR_SUCCESS ? closed : committed;
    return Refused(failed, 0, "the store did not take the import: " + StatusText(failed), error);
  }
  return ERROR_SUCCESS;
}

}  // namespace rackctl
