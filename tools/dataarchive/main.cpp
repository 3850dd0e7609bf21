// zelvo-data-archive: packs one readable data file of the suite into a zip archive whose entry is
// encrypted with AES-256, as the programs read their protected data files (Outside/Corekit/Zvzip.h).
//   zelvo-data-archive <input file> <archive> <entry name>
// The password comes from $ZELVO_DATA_ARCHIVE_PASSWORD (the build takes it from the machine's
// product setting, so program and archive always agree). The archive is replaced whole or not at all.
#include <zip.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

namespace fs = std::filesystem;

namespace {
int Fail(const std::string& what) {
  std::fprintf(stderr, "zelvo-data-archive: %s\n", what.c_str());
  return 1;
}
}  // namespace

int main(int argc, char** argv) {
  if (argc != 4) return Fail("usage: zelvo-data-archive <input file> <archive> <entry name>");
  const char* password = std::getenv("ZELVO_DATA_ARCHIVE_PASSWORD");
  if (!password || !*password) return Fail("ZELVO_DATA_ARCHIVE_PASSWORD is not set");
  std::ifstream in(argv[1], std::ios::binary);
  if (!in) return Fail(std::string("cannot read ") + argv[1]);
  const std::string content((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());

  const fs::path target = argv[2];
  std::error_code ec;
  if (target.has_parent_path()) fs::create_directories(target.parent_path(), ec);
  const fs::path temp = target.string() + ".tmp";
  fs::remove(temp, ec);
  int err = 0;
  zip_t* za = zip_open(temp.c_str(), ZIP_CREATE | ZIP_EXCL, &err);
  if (!za) return Fail("cannot create " + temp.string());
  zip_source_t* source = zip_source_buffer(za, content.data(), content.size(), 0);
  zip_int64_t index = source ? zip_file_add(za, argv[3], source, ZIP_FL_ENC_UTF_8) : -1;
  if (index < 0) {
    if (source) zip_source_free(source);
    zip_discard(za);
    return Fail("cannot add the entry");
  }
  if (zip_file_set_encryption(za, static_cast<zip_uint64_t>(index), ZIP_EM_AES_256, password) != 0 ||
      zip_close(za) != 0) {
    const std::string why = zip_strerror(za);
    zip_discard(za);
    fs::remove(temp, ec);
    return Fail("cannot write the archive: " + why);
  }
  fs::rename(temp, target, ec);
  if (ec) return Fail("cannot replace " + target.string() + ": " + ec.message());
  return 0;
}
