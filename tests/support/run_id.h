#pragma once
// The run's identity on JSON lines, for tests that compare whole lines: each object's run_id is
// checked for its form and taken out, so that the rest compares as text.

#include <regex>
#include <string>

namespace vrx::test {

// "20270102T054012.345Z-3f9a0c21": the run's UTC start to the millisecond, 8 hex digits.
inline const char* kRunIdPattern = "[0-9]{8}T[0-9]{6}\\.[0-9]{3}Z-[0-9a-f]{8}";

// `text` with the `"run_id": "..."` field of each line taken out. A JSON line without one, or
// with one of another form, keeps a marker where the field should be, so that a comparison
// fails showing it.
inline std::string WithoutRunId(const std::string& text) {
  static const std::regex field(std::string(", \"run_id\": \"") + kRunIdPattern + "\"");
  std::string result;
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t end = text.find('\n', start);
    end = end == std::string::npos ? text.size() : end + 1;
    std::string line = text.substr(start, end - start);
    if (line.starts_with("{")) {
      std::string stripped =
          std::regex_replace(line, field, "", std::regex_constants::format_first_only);
      if (stripped == line)
        stripped.insert(0, "<no run_id in this line> ");
      line = stripped;
    }
    result += line;
    start = end;
  }
  return result;
}

// The run_id of a JSON line; empty when it has none.
inline std::string RunIdOf(const std::string& line) {
  static const std::regex field(std::string("\"run_id\": \"(") + kRunIdPattern + ")\"");
  std::smatch match;
  return std::regex_search(line, match, field) ? match[1].str() : std::string();
}

}  // namespace vrx::test
