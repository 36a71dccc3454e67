#pragma once
// UTF-8, as the rest of the program keeps text, to and from the UTF-16 of the wide Win32 calls.
// Invalid sequences become U+FFFD.

#include <windows.h>

#include <string>
#include <string_view>

namespace vrx::platform {

inline std::wstring Widen(std::string_view text) {
  if (text.empty())
    return {};
  int length =
      MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr, 0);
  std::wstring wide(static_cast<std::size_t>(length > 0 ? length : 0), L'\0');
  if (length > 0)
    MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), wide.data(),
                        length);
  return wide;
}

inline std::string Narrow(std::wstring_view text) {
  if (text.empty())
    return {};
  int length = WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr,
                                   0, nullptr, nullptr);
  std::string narrow(static_cast<std::size_t>(length > 0 ? length : 0), '\0');
  if (length > 0)
    WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), narrow.data(),
                        length, nullptr, nullptr);
  return narrow;
}

}  // namespace vrx::platform
