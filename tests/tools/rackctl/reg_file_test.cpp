// The registry file form as a function: every refusal names the line of the object or
// member it concerns, in files with LF or CRLF line ends, and an import the store refuses
// names the key's line and writes nothing.
#include "reg_file.h"

#include <gtest/gtest.h>

#include <string>

#include "test_support.h"

namespace {

using Kind = rackctl::RegFileError::Kind;

std::string WithCrlf(const std::string& text) {
  std::string out;
  for (char c : text) {
    if (c == '\n') out += '\r';
    out += c;
  }
  return out;
}

TEST(RegFile, RefusalsNameTheirLine) {
  struct Case {
    const char* what;
    std::string text;
    Kind kind;
    size_t line;
    const char* message;
  };
  const Case cases[] = {
      {"syntax", "{\n  \"path\": \"HKEY_LOCAL_MACHINE\",\n  \"values\": [\n  }\n", Kind::NotJson, 4,
       "not JSON"},
      {"unterminated", "{\n  \"path\": \"HKEY_LOCAL_MACHINE", Kind::NotJson, 2, "not JSON"},
      {"top outside the root", "\n\n{\"path\": \"SYSTEM\\\\New\"}", Kind::Content, 3,
       "does not start with"},
      {"empty name in the top path", "{\n  \"path\": \"HKEY_LOCAL_MACHINE\\\\SYSTEM\\\\\\\\A\"}",
       Kind::Content, 2, "an empty key name in HKEY_LOCAL_MACHINE\\SYSTEM\\\\A"},
      {"leading backslash below the root", "{\"path\": \"HKEY_LOCAL_MACHINE\\\\\\\\A\"}",
       Kind::Content, 1, "an empty key name"},
      {"bad hex",
       "{\n  \"path\": \"HKEY_LOCAL_MACHINE\\\\SYSTEM\",\n  \"values\": [\n"
       "    {\"name\": \"a\", \"type\": 3, \"data\": \"00\"},\n"
       "    {\"name\": \"b\", \"type\": 3,\n     \"data\": \"0g\"}\n  ]\n}\n",
       Kind::Content, 5, "hex"},
      {"volatile not a flag", "{\"path\": \"HKEY_LOCAL_MACHINE\\\\SYSTEM\",\n \"volatile\": 1}",
       Kind::Content, 2, "\"volatile\" is not true or false"},
      {"subkey elsewhere",
       "{\"path\": \"HKEY_LOCAL_MACHINE\\\\SYSTEM\", \"subkeys\": [\n"
       "  {\"path\": \"HKEY_LOCAL_MACHINE\\\\SYSTEM\\\\A\"},\n"
       "  {\n   \"path\": \"HKEY_LOCAL_MACHINE\\\\Other\"}]}",
       Kind::Content, 4, "not one level below"},
      {"NUL in a value name",
       "{\"path\": \"HKEY_LOCAL_MACHINE\\\\SYSTEM\", \"values\": [\n\n"
       "  {\"name\": \"Timeout\\u0000x\", \"type\": 4, \"data\": \"00000000\"}]}",
       Kind::Content, 3, "a value name with a NUL character: Timeout\\x00x"},
      {"value name over 16383 characters",
       "{\"path\": \"HKEY_LOCAL_MACHINE\\\\SYSTEM\", \"values\": [\n  {\"name\": \"" +
           std::string(16384, 'n') + "\", \"type\": 3, \"data\": \"00\"}]}",
       Kind::Content, 2, "longer than 16383"},
  };
  for (const auto& c : cases) {
    for (bool crlf : {false, true}) {
      SCOPED_TRACE(std::string(c.what) + (crlf ? " (CRLF)" : ""));
      rackctl::RegFile file;
      rackctl::RegFileError error;
      EXPECT_FALSE(rackctl::ParseRegFile(crlf ? WithCrlf(c.text) : c.text, &file, &error));
      EXPECT_EQ(c.kind, error.kind);
      EXPECT_EQ(c.line, error.line);
      EXPECT_NE(std::string::npos, error.message.find(c.message)) << error.message;
    }
  }
}

TEST(RegFile, AParsedFileKeepsTheLinesOfItsKeysAndValues) {
  const std::string text =
      "{\r\n  \"path\": \"HKEY_LOCAL_MACHINE\\\\SYSTEM\\\\Config\",\r\n  \"values\": [\r\n"
      "    {\"name\": \"Timeout\", \"type\": 4, \"data\": \"30750000\"}\r\n  ],\r\n"
      "  \"subkeys\": [\r\n    {\r\n      \"path\": "
      "\"HKEY_LOCAL_MACHINE\\\\SYSTEM\\\\Config\\\\A\"\r\n"
      "    }\r\n  ]\r\n}\r\n";
  rackctl::RegFile file;
  rackctl::RegFileError error;
  ASSERT_TRUE(rackctl::ParseRegFile(text, &file, &error)) << error.message;
  EXPECT_EQ("SYSTEM\\Config", file.below);
  EXPECT_EQ(1u, file.top.line);
  ASSERT_EQ(1u, file.top.values.size());
  EXPECT_EQ(4u, file.top.values[0].line);
  EXPECT_EQ((std::vector<BYTE>{0x30, 0x75, 0, 0}), file.top.values[0].data);
  ASSERT_EQ(1u, file.top.subkeys.size());
  EXPECT_EQ("A", file.top.subkeys[0].name);
  EXPECT_EQ(7u, file.top.subkeys[0].line);
}

TEST(RegFile, AStoreRefusalNamesTheKeyAndWritesNothing) {
  racktest::TempRoot root;
  const std::string text =
      "{\"path\": \"HKEY_LOCAL_MACHINE\\\\SYSTEM\\\\Rack\", \"volatile\": true,\n"
      " \"values\": [{\"name\": \"A\", \"type\": 3, \"data\": \"01\"}],\n"
      " \"subkeys\": [\n"
      "  {\"path\": \"HKEY_LOCAL_MACHINE\\\\SYSTEM\\\\Rack\\\\Stable\", \"volatile\": false}]}";
  rackctl::RegFile file;
  rackctl::RegFileError error;
  ASSERT_TRUE(rackctl::ParseRegFile(text, &file, &error)) << error.message;
  EXPECT_EQ(ERROR_CHILD_MUST_BE_VOLATILE, rackctl::ApplyRegFile(file, &error));
  EXPECT_EQ(Kind::Store, error.kind);
  EXPECT_EQ(static_cast<LSTATUS>(ERROR_CHILD_MUST_BE_VOLATILE), error.status);
  EXPECT_EQ(4u, error.line);
  EXPECT_EQ("HKEY_LOCAL_MACHINE\\SYSTEM\\Rack\\Stable: status 1021", error.message);
  HKEY key = nullptr;
  EXPECT_EQ(ERROR_FILE_NOT_FOUND, RegOpenKeyA(HKEY_LOCAL_MACHINE, "SYSTEM\\Rack", &key));
}

}  // namespace
