// The parsers and the comparison of reg_compare.h.
#include "reg_compare.h"

#include <strings.h>

#include <cctype>
#include <cstdio>
#include <nlohmann/json.hpp>

namespace regcompare {
namespace {

// UTF-16LE to UTF-8 (the exports' names are ASCII; anything else is kept as UTF-8).
std::string FromUtf16(const std::string& bytes) {
  std::string out;
  for (size_t i = 0; i + 1 < bytes.size(); i += 2) {
    uint32_t c = uint8_t(bytes[i]) | (uint32_t(uint8_t(bytes[i + 1])) << 8);
    if (c >= 0xD800 && c < 0xDC00 && i + 3 < bytes.size()) {
      uint32_t low = uint8_t(bytes[i + 2]) | (uint32_t(uint8_t(bytes[i + 3])) << 8);
      c = 0x10000 + ((c - 0xD800) << 10) + (low - 0xDC00);
      i += 2;
    }
    if (c < 0x80) {
      out += char(c);
    } else if (c < 0x800) {
      out += char(0xC0 | (c >> 6));
      out += char(0x80 | (c & 0x3F));
    } else if (c < 0x10000) {
      out += char(0xE0 | (c >> 12));
      out += char(0x80 | ((c >> 6) & 0x3F));
      out += char(0x80 | (c & 0x3F));
    } else {
      out += char(0xF0 | (c >> 18));
      out += char(0x80 | ((c >> 12) & 0x3F));
      out += char(0x80 | ((c >> 6) & 0x3F));
      out += char(0x80 | (c & 0x3F));
    }
  }
  return out;
}

// A quoted name or string from position *pos (at the opening quote); \\ and \" escaped.
bool Quoted(const std::string& line, size_t* pos, std::string* out) {
  if (*pos >= line.size() || line[*pos] != '"') return false;
  out->clear();
  for (size_t i = *pos + 1; i < line.size(); ++i) {
    if (line[i] == '\\' && i + 1 < line.size()) {
      *out += line[++i];
    } else if (line[i] == '"') {
      *pos = i + 1;
      return true;
    } else {
      *out += line[i];
    }
  }
  return false;
}

bool HexBytes(const std::string& text, std::vector<uint8_t>* out) {
  out->clear();
  size_t i = 0;
  while (i < text.size()) {
    if (text[i] == ',' || std::isspace(uint8_t(text[i]))) {
      ++i;
      continue;
    }
    if (i + 1 >= text.size() || !std::isxdigit(uint8_t(text[i])) ||
        !std::isxdigit(uint8_t(text[i + 1])))
      return false;
    out->push_back(uint8_t(std::stoul(text.substr(i, 2), nullptr, 16)));
    i += 2;
  }
  return true;
}

std::string Hex2(uint8_t b) {
  char text[8];
  std::snprintf(text, sizeof text, "0x%02x", b);
  return text;
}

}  // namespace

bool NoCase::operator()(const std::string& a, const std::string& b) const {
  return strcasecmp(a.c_str(), b.c_str()) < 0;
}

std::optional<Tree> ParseRegFile(const std::string& bytes, std::string* error) {
  std::string text;
  if (bytes.size() >= 2 && uint8_t(bytes[0]) == 0xFF && uint8_t(bytes[1]) == 0xFE)
    text = FromUtf16(bytes.substr(2));
  else if (bytes.rfind("\xEF\xBB\xBF", 0) == 0)
    text = bytes.substr(3);
  else
    text = bytes;
  // Logical lines: a line ending in a backslash goes on in the next.
  std::vector<std::pair<int, std::string>> lines;
  int number = 0;
  std::string pending;
  int pendingStart = 0;
  size_t start = 0;
  while (start <= text.size()) {
    size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    std::string line = text.substr(start, end - start);
    start = end + 1;
    ++number;
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (pending.empty()) pendingStart = number;
    size_t first = pending.empty() ? 0 : line.find_first_not_of(" \t");
    pending += first == std::string::npos ? "" : line.substr(first);
    if (!pending.empty() && pending.back() == '\\') {
      pending.pop_back();
      continue;
    }
    lines.emplace_back(pendingStart, pending);
    pending.clear();
  }
  Tree tree;
  Values* key = nullptr;
  bool header = false;
  for (const auto& [at, line] : lines) {
    auto fail = [&, at = at](const std::string& why) {
      *error = "line " + std::to_string(at) + ": " + why;
      return std::nullopt;
    };
    if (line.empty() || line[0] == ';') continue;
    if (!header) {
      if (line != "Windows Registry Editor Version 5.00") return fail("not a .reg file");
      header = true;
      continue;
    }
    if (line[0] == '[') {
      if (line.back() != ']') return fail("a key without its closing bracket");
      key = &tree[line.substr(1, line.size() - 2)];
      continue;
    }
    if (key == nullptr) return fail("a value before any key");
    std::string name;
    size_t pos = 0;
    if (line[0] == '@') {
      pos = 1;
    } else if (!Quoted(line, &pos, &name)) {
      return fail("a value name that is not quoted");
    }
    if (pos >= line.size() || line[pos] != '=') return fail("no '=' after the value name");
    std::string data = line.substr(pos + 1);
    Value value;
    if (data.rfind("hex:", 0) == 0) {
      value.type = 3;
      if (!HexBytes(data.substr(4), &value.data)) return fail("bad hex bytes");
    } else if (data.rfind("hex(", 0) == 0) {
      size_t close = data.find("):");
      if (close == std::string::npos) return fail("bad hex(type)");
      value.type = uint32_t(std::stoul(data.substr(4, close - 4), nullptr, 16));
      if (!HexBytes(data.substr(close + 2), &value.data)) return fail("bad hex bytes");
    } else if (data.rfind("dword:", 0) == 0 && data.size() == 14) {
      value.type = 4;
      uint32_t word = uint32_t(std::stoul(data.substr(6), nullptr, 16));
      for (int i = 0; i < 4; ++i) value.data.push_back(uint8_t(word >> (8 * i)));
    } else if (!data.empty() && data[0] == '"') {
      std::string s;
      size_t at2 = 0;
      if (!Quoted(data, &at2, &s)) return fail("an unterminated string");
      value.type = 1;
      value.data.assign(s.begin(), s.end());
      value.data.push_back(0);
    } else {
      return fail("a value of a form not known: " + data.substr(0, 20));
    }
    (*key)[name] = std::move(value);
  }
  if (!header) {
    *error = "an empty file";
    return std::nullopt;
  }
  return tree;
}

std::optional<Tree> ParseJsonExport(const std::string& text, std::string* error) {
  nlohmann::json root = nlohmann::json::parse(text, nullptr, false);
  if (root.is_discarded()) {
    *error = "not JSON";
    return std::nullopt;
  }
  Tree tree;
  std::vector<const nlohmann::json*> keys = {&root};
  while (!keys.empty()) {
    const nlohmann::json& key = *keys.back();
    keys.pop_back();
    if (!key.is_object() || !key.contains("path") || !key["path"].is_string()) {
      *error = "a key without its path";
      return std::nullopt;
    }
    Values& values = tree[key["path"].get<std::string>()];
    static const nlohmann::json kNone = nlohmann::json::array();
    auto member = [&](const char* name) -> const nlohmann::json& {
      auto it = key.find(name);
      return it != key.end() && it->is_array() ? *it : kNone;
    };
    for (const nlohmann::json& v : member("values")) {
      Value value;
      value.type = v.value("type", 0u);
      if (!HexBytes(v.value("data", std::string()), &value.data)) {
        *error = "bad hex data";
        return std::nullopt;
      }
      values[v.value("name", std::string())] = std::move(value);
    }
    for (const nlohmann::json& sub : member("subkeys")) keys.push_back(&sub);
  }
  return tree;
}

std::optional<std::string> FirstDifference(const Tree& windows, const Tree& linux) {
  auto w = windows.begin();
  auto l = linux.begin();
  NoCase less;
  while (w != windows.end() || l != linux.end()) {
    if (l == linux.end() || (w != windows.end() && less(w->first, l->first)))
      return "key " + w->first + ": only in the Windows export";
    if (w == windows.end() || less(l->first, w->first))
      return "key " + l->first + ": only in the Linux export";
    const Values& wv = w->second;
    const Values& lv = l->second;
    auto a = wv.begin();
    auto b = lv.begin();
    while (a != wv.end() || b != lv.end()) {
      if (b == lv.end() || (a != wv.end() && less(a->first, b->first)))
        return "key " + w->first + ", value \"" + a->first + "\": only in the Windows export";
      if (a == wv.end() || less(b->first, a->first))
        return "key " + w->first + ", value \"" + b->first + "\": only in the Linux export";
      std::string where = "key " + w->first + ", value \"" + a->first + "\"";
      if (a->second.type != b->second.type)
        return where + ": type " + std::to_string(a->second.type) + " under Windows, " +
               std::to_string(b->second.type) + " under Linux";
      const auto& x = a->second.data;
      const auto& y = b->second.data;
      for (size_t i = 0; i < x.size() && i < y.size(); ++i) {
        if (x[i] != y[i])
          return where + ", byte " + std::to_string(i) + ": " + Hex2(x[i]) + " under Windows, " +
                 Hex2(y[i]) + " under Linux";
      }
      if (x.size() != y.size())
        return where + ": " + std::to_string(x.size()) + " bytes under Windows, " +
               std::to_string(y.size()) + " under Linux";
      ++a;
      ++b;
    }
    ++w;
    ++l;
  }
  return std::nullopt;
}

}  // namespace regcompare
