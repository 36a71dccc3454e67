/*
 * Writes the transcript file and turns values that vary by run into numbered placeholders. A
 * request head is split into lines, made visible, then normalised; the caller passes the result to
 * Line or Lines. The public methods that use the maps or write take mutex_, and the private ones
 * rely on the caller holding it, since locking it twice would deadlock. Open and the destructor
 * take no lock, so they must not overlap other calls.
 */
#include "trace.h"

#include <fstream>
#include <regex>

namespace devsim {
namespace {

// Every byte visible: printable ASCII as it is, \r and \n spelt out, anything else as \xNN.
std::string Visible(std::string_view text) {
  std::string out;
  for (const char c : text) {
    // Where char is signed, 0x80 would otherwise widen to a negative number and print as FFFFFF80.
    const auto byte = static_cast<unsigned char>(c);
    if (c == '\r') {
      out += "\\r";
    } else if (c == '\n') {
      // A backslash is doubled below so that a literal backslash followed by n cannot be mistaken
      // for a line feed.
      out += "\\n";
    } else if (c == '\\') {
      out += "\\\\";
    } else if (byte < 0x20 || byte > 0x7e) {
      char hex[8];
      std::snprintf(hex, sizeof hex, "\\x%02X", byte);
      out += hex;
    } else {
      out += c;
    }
  }
  return out;
}

}  // namespace

Trace::~Trace() {
  if (out_ != nullptr) {
    std::fclose(out_);
  }
}

bool Trace::Open(const std::string& path) {
  out_ = std::fopen(path.c_str(), "w");
  // The ports the system hands out when a program asks for none: only those vary by run.
  std::ifstream range("/proc/sys/net/ipv4/ip_local_port_range");
  int low = 0;
  int high = 0;
  // If the range cannot be read or makes no sense, the defaults from the header stay in force.
  if (range >> low >> high && low > 0 && low <= high) {
    ephemeralLow_ = low;
    ephemeralHigh_ = high;
  }
  return out_ != nullptr;
}

// Needs mutex_ held and out_ open; the caller flushes.
void Trace::Write(const std::string& text) {
  std::fputs(text.c_str(), out_);
  std::fputc('\n', out_);
}

void Trace::Line(const std::string& text) {
  std::lock_guard lock(mutex_);
  if (out_ == nullptr) {
    return;
  }
  Write(text);
  std::fflush(out_);
}

// One lock covers the whole batch, so lines from other threads cannot land in between.
void Trace::Lines(const std::vector<std::string>& lines) {
  std::lock_guard lock(mutex_);
  if (out_ == nullptr) {
    return;
  }
  for (const std::string& line : lines) {
    Write(line);
  }
  std::fflush(out_);
}

std::string Trace::Placeholder(std::map<std::string, int>& seen, const std::string& kind,
                               const std::string& value) {
  // The size is taken before the insertion, so the first value gets 1. A known value is not
  // inserted again and entry points at its old number: after "aaa" and "bbb", "aaa" still gives 1.
  const auto [entry, added] = seen.emplace(value, static_cast<int>(seen.size()) + 1);
  return "<" + kind + "-" + std::to_string(entry->second) + ">";
}

std::string Trace::Port(std::uint16_t port) {
  std::lock_guard lock(mutex_);
  if (port < ephemeralLow_ || port > ephemeralHigh_) {
    return std::to_string(port);
  }
  return Placeholder(ports_, "port", std::to_string(port));
}

// Takes no lock itself because Port does. What follows the last colon must start with a number, or
// std::stoi throws.
std::string Trace::Address(const std::string& addressAndPort) {
  const std::size_t colon = addressAndPort.rfind(':');
  if (colon == std::string::npos) {
    return addressAndPort;
  }
  const int port = std::stoi(addressAndPort.substr(colon + 1));
  return addressAndPort.substr(0, colon + 1) + Port(static_cast<std::uint16_t>(port));
}

std::string Trace::Nonce(const std::string& nonce) {
  std::lock_guard lock(mutex_);
  return Placeholder(nonces_, "nonce", nonce);
}

std::string Trace::FileName(const std::string& name) {
  std::lock_guard lock(mutex_);
  return NormaliseText(name);
}

// Two passes, file names first and Digest values second. Only the captured part is replaced; the
// text around it is copied unchanged. The required start, blank or comma before a name keeps
// "nonce" from matching inside "cnonce".
std::string Trace::NormaliseText(std::string text) {
  // The one-time file name: "/vrx", a random number in hexadecimal, ".bi" and the phase digit.
  static const std::regex fileName(R"(/vrx([0-9A-Fa-f]+)\.bi)");
  // The Digest values that change by run; names as the client writes them, any letter case.
  static const std::regex digestValue(R"re((^|[\s,])(nonce|cnonce|response)="([^"]*)")re",
                                      std::regex::icase);
  std::string out;
  auto from = text.cbegin();
  for (std::sregex_iterator it(text.begin(), text.end(), fileName), end; it != end; ++it) {
    out.append(from, (*it)[1].first);
    out += Placeholder(names_, "name", (*it)[1].str());
    from = (*it)[1].second;
  }
  out.append(from, text.cend());
  // The iterators in from point into text, so text is replaced only after its tail has been
  // copied, and from is set anew.
  text = std::move(out);
  out.clear();
  from = text.cbegin();
  for (std::sregex_iterator it(text.begin(), text.end(), digestValue), end; it != end; ++it) {
    std::string name = (*it)[2].str();
    for (char& c : name) {
      c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    }
    out.append(from, (*it)[3].first);
    if (name == "nonce") {
      out += Placeholder(nonces_, "nonce", (*it)[3].str());
    } else if (name == "cnonce") {
      out += Placeholder(cnonces_, "cnonce", (*it)[3].str());
    } else {
      // Responses carry no number, so the transcript does not tell two of them apart.
      out += "<response>";
    }
    from = (*it)[3].second;
  }
  out.append(from, text.cend());
  return out;
}

std::vector<std::string> Trace::RequestHead(std::string_view head) {
  std::lock_guard lock(mutex_);
  std::vector<std::string> lines;
  while (!head.empty()) {
    const std::size_t end = head.find('\n');
    // The line keeps its \n, so it is never empty and the loop always advances. A last line
    // without \n is taken to the end.
    const std::string_view line =
        head.substr(0, end == std::string_view::npos ? head.size() : end + 1);
    lines.push_back("> " + NormaliseText(Visible(line)));
    head.remove_prefix(line.size());
  }
  return lines;
}

std::vector<std::string> FoldLockStep(const std::vector<std::string>& lines) {
  static const std::regex data(R"(< DATA (\d+) 512)");
  std::vector<std::string> out;
  std::size_t i = 0;
  while (i < lines.size()) {
    // The longest run from here of "< DATA k 512", "> ACK k" with k counting up by one.
    std::size_t run = 0;
    // -1 means no block yet, because 0 is a real number once the 16-bit count wraps. Going from
    // 65535 to 0 ends a run.
    long first = -1;
    std::smatch match;
    while (i + 2 * run + 1 < lines.size() && std::regex_match(lines[i + 2 * run], match, data)) {
      const long block = std::stol(match[1].str());
      if ((first >= 0 && block != first + static_cast<long>(run)) ||
          lines[i + 2 * run + 1] != "> ACK " + match[1].str()) {
        break;
      }
      if (first < 0) {
        first = block;
      }
      ++run;
    }
    // Only one line moves on, so the ACK of a lone pair is copied in the next round.
    if (run < 2) {
      out.push_back(lines[i]);
      ++i;
      continue;
    }
    out.push_back("< DATA " + std::to_string(first) + ".." +
                  std::to_string(first + static_cast<long>(run) - 1) +
                  " 512 bytes each, each answered by > ACK of its number");
    // Two lines per pair: blocks 1 and 2 give "1..2" and skip four lines.
    i += 2 * run;
  }
  return out;
}

}  // namespace devsim
