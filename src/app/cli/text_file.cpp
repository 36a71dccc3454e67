/*
 * Splits a file into lines through a buffer: NextLine hands out what the buffer holds and reads
 * another chunk only when it has no complete line. The position, end flag and mark check carry
 * over between calls. `line` changes only when Line is returned.
 */
#include "app/cli/text_file.h"

#include <string_view>

namespace vrx::app::cli {
namespace {

constexpr std::string_view kByteOrderMark = "\xEF\xBB\xBF";

}  // namespace

TextFileLines::Next TextFileLines::NextLine(std::string& line, std::size_t longest) {
  for (;;) {
    std::string_view pending = std::string_view(buffer_).substr(start_);
    // While the bytes so far are none, or only the beginning of a mark, more must be read before
    // deciding.
    bool markUndecided = !markChecked_ && pending.size() < kByteOrderMark.size() && !atEnd_ &&
                         kByteOrderMark.starts_with(pending);
    if (!markChecked_ && !markUndecided) {
      if (pending.starts_with(kByteOrderMark))
        start_ += kByteOrderMark.size();
      markChecked_ = true;
      continue;
    }
    std::size_t newline = markUndecided ? std::string_view::npos : pending.find('\n');
    // At the end of the file a last line without '\n' still counts, but an empty rest does not:
    // "a\n" is one line.
    if (newline != std::string_view::npos || (atEnd_ && !pending.empty())) {
      std::string_view text = pending.substr(0, newline);
      start_ += newline == std::string_view::npos ? pending.size() : newline + 1;
      if (!text.empty() && text.back() == '\r')
        text.remove_suffix(1);
      if (text.size() > longest)
        return Next::TooLong;
      line.assign(text);
      return Next::Line;
    }
    // One byte more than the line may hold: a '\r' before its '\n'.
    if (pending.size() > longest + 1)
      return Next::TooLong;
    if (atEnd_)
      return Next::End;
    // Dropping the used bytes before each read keeps the buffer within longest + 1 + 4096 bytes.
    buffer_.erase(0, start_);
    start_ = 0;
    char chunk[4096];
    long got = file_.Read(chunk, sizeof chunk);
    if (got < 0)
      return Next::Unreadable;
    if (got == 0)
      atEnd_ = true;
    buffer_.append(chunk, static_cast<std::size_t>(got));
    bytesRead_ += static_cast<std::size_t>(got);
  }
}

}  // namespace vrx::app::cli
