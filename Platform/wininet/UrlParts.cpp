// Shared logic: URL cracking, file URLs from paths and MIME sniffing (no host calls, no store).
#include <algorithm>
#include <array>
#include <cctype>
#include <cstring>

#include "Platform/core/Strings.h"
#include "Platform/core/WinError.h"
#include "Platform/wininet/WinInet.h"

namespace win {
namespace {

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// %-decodes `text`; false for a cut or non-hex sequence or a decoded NUL.
bool PercentDecode(std::string_view text, std::string& out) {
  out.clear();
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '%') {
      out.push_back(text[i]);
      continue;
    }
    if (i + 2 >= text.size()) return false;
    int hi = HexValue(text[i + 1]), lo = HexValue(text[i + 2]);
    if (hi < 0 || lo < 0) return false;
    char c = static_cast<char>(hi * 16 + lo);
    if (c == '\0') return false;
    out.push_back(c);
    i += 2;
  }
  return true;
}

bool Fill(URL_COMPONENT_BUFFER& component, std::string_view value) {
  if (component.Length == 0) {
    component.Text.clear();
    return true;
  }
  if (value.size() + 1 > component.Length) return false;
  component.Text.assign(value);
  component.Length = static_cast<DWORD>(value.size());
  return true;
}

INTERNET_SCHEME SchemeNumber(std::string_view scheme) {
  std::string s(scheme);
  std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return char(std::tolower(c)); });
  if (s == "http") return INTERNET_SCHEME_HTTP;
  if (s == "https") return INTERNET_SCHEME_HTTPS;
  if (s == "ftp") return INTERNET_SCHEME_FTP;
  if (s == "file") return INTERNET_SCHEME_FILE;
  return INTERNET_SCHEME_UNKNOWN;
}

}  // namespace

bool InternetCrackUrlA(std::string_view url, DWORD urlLength, DWORD flags, URL_COMPONENTSA& c) {
  if (urlLength != 0) url = url.substr(0, std::min<std::size_t>(url.size(), urlLength));
  if (auto nul = url.find('\0'); nul != std::string_view::npos) url = url.substr(0, nul);
  std::size_t colon = url.find(':');
  bool schemeOk = colon != std::string_view::npos && colon > 0;
  for (std::size_t i = 0; schemeOk && i < colon; ++i) {
    unsigned char ch = static_cast<unsigned char>(url[i]);
    schemeOk = std::isalnum(ch) || ch == '+' || ch == '-' || ch == '.';
  }
  if (!schemeOk) {
    SetLastError(ERROR_INTERNET_UNRECOGNIZED_SCHEME);
    return false;
  }
  std::string_view scheme = url.substr(0, colon), rest = url.substr(colon + 1);
  std::string_view authority;
  if (rest.substr(0, 2) == "//") {
    rest.remove_prefix(2);
    std::size_t end = rest.find_first_of("/?#");
    authority = rest.substr(0, end);
    rest = end == std::string_view::npos ? std::string_view{} : rest.substr(end);
  }
  std::size_t extraAt = rest.find_first_of("?#");
  std::string_view path = rest.substr(0, extraAt);
  std::string_view extra = extraAt == std::string_view::npos ? std::string_view{} : rest.substr(extraAt);

  std::string_view user, password, host = authority;
  if (std::size_t at = authority.rfind('@'); at != std::string_view::npos) {
    std::string_view credentials = authority.substr(0, at);
    host = authority.substr(at + 1);
    std::size_t sep = credentials.find(':');
    user = credentials.substr(0, sep);
    if (sep != std::string_view::npos) password = credentials.substr(sep + 1);
  }
  INTERNET_PORT port = 0;
  if (std::size_t sep = host.rfind(':'); sep != std::string_view::npos) {
    std::string_view digits = host.substr(sep + 1);
    unsigned value = 0;
    for (char ch : digits) {
      if (ch < '0' || ch > '9' || (value = value * 10 + unsigned(ch - '0')) > 65535) {
        SetLastError(ERROR_INTERNET_INVALID_URL);
        return false;
      }
    }
    port = static_cast<INTERNET_PORT>(value);
    host = host.substr(0, sep);
  }
  INTERNET_SCHEME number = SchemeNumber(scheme);
  if (port == 0) port = number == INTERNET_SCHEME_HTTP ? 80 : number == INTERNET_SCHEME_HTTPS ? 443
                        : number == INTERNET_SCHEME_FTP ? 21 : 0;

  std::string decodedPath(path), decodedExtra(extra);
  if (flags & (ICU_DECODE | ICU_ESCAPE)) {
    if (!PercentDecode(path, decodedPath) || !PercentDecode(extra, decodedExtra)) {
      SetLastError(ERROR_INTERNET_INVALID_URL);
      return false;
    }
  }
  if (!Fill(c.Scheme, scheme) || !Fill(c.HostName, host) || !Fill(c.UserName, user) ||
      !Fill(c.Password, password) || !Fill(c.UrlPath, decodedPath) || !Fill(c.ExtraInfo, decodedExtra)) {
    SetLastError(ERROR_INSUFFICIENT_BUFFER);
    return false;
  }
  c.nScheme = number;
  c.nPort = port;
  return true;
}

HRESULT UrlCreateFromPathA(std::string_view path, std::string& url, DWORD* urlLength, DWORD) {
  if (path.empty() || urlLength == nullptr) return E_INVALIDARG;
  std::string made;
  HRESULT result = S_OK;
  if (StartsWithNoCase(path, "file:")) {
    made.assign(path);
    result = S_FALSE;
  } else {
    std::string_view body = path;
    if (body.substr(0, 2) == "\\\\") {
      made = "file:";
    } else {
      made = "file:///";
    }
    for (char ch : body) {
      unsigned char u = static_cast<unsigned char>(ch);
      if (ch == '\\') made.push_back('/');
      else if (u <= 0x20 || u >= 0x7F || ch == '%' || ch == '#' || ch == '?' || ch == '"' || ch == '<' ||
               ch == '>' || ch == '^' || ch == '`' || ch == '{' || ch == '}' || ch == '|') {
        static constexpr char kHex[] = "0123456789ABCDEF";
        made += '%';
        made += kHex[u >> 4];
        made += kHex[u & 15];
      } else {
        made.push_back(ch);
      }
    }
  }
  DWORD capacity = *urlLength;
  *urlLength = static_cast<DWORD>(made.size());
  if (made.size() + 1 > capacity) return E_POINTER;
  url = std::move(made);
  return result;
}

HRESULT FindMimeFromData(void*, const char*, const void* buffer, DWORD size, const char* proposed, DWORD,
                         std::string& mime, DWORD) {
  if (buffer == nullptr) return E_INVALIDARG;
  std::string_view data(static_cast<const char*>(buffer), size);
  // Zero padding after the content is not part of it.
  while (!data.empty() && data.back() == '\0') data.remove_suffix(1);
  auto starts = [&](std::string_view magic) { return data.substr(0, magic.size()) == magic; };
  if (starts("\x89PNG\r\n\x1a\n")) { mime = "image/x-png"; return S_OK; }
  if (starts("GIF87a") || starts("GIF89a")) { mime = "image/gif"; return S_OK; }
  if (starts("\xFF\xD8\xFF")) { mime = "image/pjpeg"; return S_OK; }
  if (starts("BM") && data.size() >= 14) { mime = "image/bmp"; return S_OK; }
  if (starts(std::string_view("\0\0\1\0", 4))) { mime = "image/x-icon"; return S_OK; }

  bool binary = std::any_of(data.begin(), data.end(), [](char ch) {
    unsigned char u = static_cast<unsigned char>(ch);
    return u < 0x20 && ch != '\t' && ch != '\r' && ch != '\n' && ch != '\f';
  });
  if (!binary) {
    std::string_view text = data;
    if (text.substr(0, 3) == "\xEF\xBB\xBF") text.remove_prefix(3);
    while (!text.empty() && std::isspace(static_cast<unsigned char>(text.front()))) text.remove_prefix(1);
    for (std::string_view tag : {"<!doctype html", "<html", "<head", "<body", "<title", "<script", "<table",
                                 "<div", "<p>", "<br", "<!--", "<style", "<a href"}) {
      if (StartsWithNoCase(text, tag)) {
        mime = "text/html";
        return S_OK;
      }
    }
    if (StartsWithNoCase(text, "<?xml")) {
      mime = "text/xml";
      return S_OK;
    }
  }
  if (proposed != nullptr && *proposed != '\0') mime = proposed;
  else mime = binary ? "application/octet-stream" : "text/plain";
  return S_OK;
}

}  // namespace win
