#include "Outside/Corekit/Zvzip.h"

#include <zip.h>

#include <memory>

#include "Outside/Corekit/Zvhelper.h"
#include "Outside/Corekit/Zvregistry.h"
#include "Platform/core/WinError.h"

namespace Zvzip {

win::DWORD ReadPasswordZipBytes(const std::string& archive, const std::string& password, std::string& text) {
  text.clear();
  if (archive.size() > kMaxArchiveBytes) return win::ERROR_BAD_FORMAT;
  zip_error_t error;
  zip_error_init(&error);
  // The buffer is only read; libzip keeps no copy of its own and frees nothing of ours.
  zip_source_t* source = zip_source_buffer_create(archive.data(), archive.size(), 0, &error);
  if (!source) {
    zip_error_fini(&error);
    return win::ERROR_BAD_FORMAT;
  }
  zip_t* za = zip_open_from_source(source, ZIP_RDONLY | ZIP_CHECKCONS, &error);
  zip_error_fini(&error);
  if (!za) {
    zip_source_free(source);
    return win::ERROR_BAD_FORMAT;
  }
  std::unique_ptr<zip_t, decltype(&zip_discard)> owner(za, &zip_discard);
  if (zip_get_num_entries(za, 0) < 1) return win::ERROR_BAD_FORMAT;
  zip_file_t* file = zip_fopen_index_encrypted(za, 0, 0, password.c_str());
  if (!file) {
    const int code = zip_error_code_zip(zip_get_error(za));
    return code == ZIP_ER_WRONGPASSWD || code == ZIP_ER_NOPASSWD ? win::ERROR_INVALID_PASSWORD
                                                                   : win::ERROR_BAD_FORMAT;
  }
  std::unique_ptr<zip_file_t, decltype(&zip_fclose)> entry(file, &zip_fclose);
  // Read to the end rather than trusting the size the directory states; past the limit it stops.
  char buffer[64 * 1024];
  for (;;) {
    const zip_int64_t got = zip_fread(file, buffer, sizeof buffer);
    if (got < 0) {
      const int code = zip_error_code_zip(zip_file_get_error(file));
      text.clear();
      return code == ZIP_ER_WRONGPASSWD ? win::ERROR_INVALID_PASSWORD : win::ERROR_BAD_FORMAT;
    }
    if (got == 0) break;
    if (text.size() + static_cast<std::size_t>(got) > kMaxArchiveBytes) {
      text.clear();
      return win::ERROR_BAD_FORMAT;
    }
    text.append(buffer, static_cast<std::size_t>(got));
  }
  return win::ERROR_SUCCESS;
}

win::DWORD ReadPasswordZipText(const std::string& fileName, const std::string& password, std::string& text) {
  text.clear();
  std::string archive;
  if (const win::DWORD rc = Zvhelper::ReadWholeFile(fileName, kMaxArchiveBytes, archive)) return rc;
  return ReadPasswordZipBytes(archive, password, text);
}

std::string DataArchivePassword() {
  return Zvregistry::GetRegStringValueDef(win::HKEY_LOCAL_MACHINE,
                                          std::string(Zvregistry::kProductRegKey) + "\\Pacemoor",
                                          "DataArchivePassword", "");
}

}  // namespace Zvzip
