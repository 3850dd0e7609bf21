// Image files: what the MinGW tools make (checked against `file` and `objdump -p`), the reader's
// answer on damaged images, version resources read back, and images as module files.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>

#include "Platform/core/LittleEndian.h"
#include "Platform/core/Paths.h"
#include "Platform/core/WinError.h"
#include "Platform/modules/MachineModules.h"
#include "Platform/modules/PeImage.h"
#include "Platform/modules/VersionInfo.h"
#include "Platform/registry/MachineInfo.h"
#include "tools/testsupport/TestSupport.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size);

using namespace win;
using namespace win::modules;
namespace fs = std::filesystem;

namespace {

constexpr DWORD kSentinel = 0xDEADBEEF;
const fs::path kImages = ZELVO_TEST_IMAGES;
const std::string kServer = ZELVO_TEST_COM_SERVER;

std::vector<BYTE> ReadBytes(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

PeResult Parse(const std::vector<BYTE>& bytes, PeHeaders& headers) {
  PeBytes source(bytes.data(), bytes.size());
  return ReadPeHeaders(source, headers);
}

PeResult VersionOf(const std::vector<BYTE>& bytes, std::vector<BYTE>& block) {
  PeBytes source(bytes.data(), bytes.size());
  PeHeaders headers;
  PeResult r = ReadPeHeaders(source, headers);
  if (r) r = FindPeResource(source, headers, RT_VERSION, 0, block);
  return r;
}

std::string Version(const VS_FIXEDFILEINFO& f) {
  return std::to_string(f.dwFileVersionMS >> 16) + "." + std::to_string(f.dwFileVersionMS & 0xFFFF) + "." +
         std::to_string(f.dwFileVersionLS >> 16) + "." + std::to_string(f.dwFileVersionLS & 0xFFFF);
}

void Put32(std::vector<BYTE>& b, std::size_t at, DWORD v) {
  for (int i = 0; i < 4; ++i) b[at + i] = BYTE(v >> (8 * i));
}
void Put16(std::vector<BYTE>& b, std::size_t at, WORD v) {
  b[at] = BYTE(v);
  b[at + 1] = BYTE(v >> 8);
}

// Where the fields a damaged-image row changes are, in a good image.
struct Layout {
  std::size_t pe = 0, optional = 0, sections = 0, resourceDir = 0, resourceSection = 0;
  std::size_t resourceRaw = 0;  // file offset of the resource directory
};
Layout LayoutOf(const std::vector<BYTE>& b) {
  Layout l;
  l.pe = ReadLe32(b.data() + 60);
  l.optional = l.pe + 24;
  std::size_t const optionalSize = ReadLe16(b.data() + l.pe + 20);
  l.sections = l.optional + optionalSize;
  bool const is64 = ReadLe16(b.data() + l.optional) == 0x20B;
  l.resourceDir = l.optional + (is64 ? 112 : 96) + 2 * 8;
  PeHeaders h;
  Parse(b, h);
  for (std::size_t i = 0; i < h.sections.size(); ++i)
    if (h.sections[i].name == ".rsrc") {
      l.resourceSection = l.sections + i * 40;
      l.resourceRaw = h.sections[i].rawOffset;
    }
  return l;
}

}  // namespace

// The tools make images of both kinds; `file` and `objdump -p` read them as the reader does.
TEST(PeImage, ImagesTheToolsMakeReadAsTheHostToolsReadThem) {
  struct Row {
    const char* file;
    PeKind kind;
    WORD machine;
    const char* fileSays;
    const char* magicLine;
    bool dll;
  } const rows[] = {
      {"Test32.dll", PeKind::Image32, IMAGE_FILE_MACHINE_I386, "PE32 executable (DLL)", "010b\t(PE32)", true},
      {"Test64.dll", PeKind::Image64, IMAGE_FILE_MACHINE_AMD64, "PE32+ executable (DLL)", "020b\t(PE32+)", true},
      {"IEXPLORE.EXE", PeKind::Image32, IMAGE_FILE_MACHINE_I386, "PE32 executable (GUI)", "010b\t(PE32)", false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.file);
    fs::path const path = kImages / row.file;
    int status = -1;
    std::string const kind = zelvo::test::HostCommandOutput("file -b '" + path.string() + "'", &status);
    ASSERT_EQ(status, 0);
    EXPECT_NE(kind.find(row.fileSays), std::string::npos) << kind;
    std::string const dump = zelvo::test::HostCommandOutput("objdump -p '" + path.string() + "'", &status);
    ASSERT_EQ(status, 0);
    EXPECT_NE(dump.find(std::string("Magic\t\t\t") + row.magicLine), std::string::npos) << dump;

    std::vector<BYTE> const bytes = ReadBytes(path);
    PeHeaders h;
    PeResult const r = Parse(bytes, h);
    ASSERT_TRUE(r) << r.message;
    EXPECT_EQ(h.kind, row.kind);
    EXPECT_EQ(h.machine, row.machine);
    EXPECT_EQ((h.characteristics & IMAGE_FILE_DLL) != 0, row.dll);
    // Every section objdump lists, the reader lists in the same order.
    std::string const sections = zelvo::test::HostCommandOutput("objdump -h '" + path.string() + "'", &status);
    std::size_t at = 0;
    for (const PeSection& s : h.sections) {
      at = sections.find(" " + s.name + " ", at);
      EXPECT_NE(at, std::string::npos) << s.name << "\n" << sections;
    }
    EXPECT_EQ(h.sections.back().name, ".rsrc");
    EXPECT_NE(h.resourceRva, 0u);
  }
}

// The browser's program file in the default machine is exactly what the tools make of the
// resource script committed beside it.
TEST(PeImage, TheShippedBrowserImageIsWhatTheToolsMakeOfItsScript) {
  std::vector<BYTE> const committed = ReadBytes(ZELVO_SHIPPED_IEXPLORE);
  ASSERT_FALSE(committed.empty());
  EXPECT_TRUE(committed == ReadBytes(kImages / "IEXPLORE.EXE"))
      << "IEXPLORE.EXE no longer matches IEXPLORE.EXE.rc: copy the built image over the committed one";
}

// A version resource read back through the version calls, field by field.
TEST(PeImage, VersionResourceReadsBack) {
  std::vector<BYTE> block;
  ASSERT_TRUE(VersionOf(ReadBytes(kImages / "Test32.dll"), block));
  VS_FIXEDFILEINFO fixed;
  ASSERT_TRUE(VerQueryValue(block, "\\", &fixed));
  EXPECT_EQ(fixed.dwSignature, 0xFEEF04BDu);
  EXPECT_EQ(Version(fixed), "5.1.2600.5512");
  EXPECT_EQ(fixed.dwFileType, 2u);  // a library
  std::string text;
  ASSERT_TRUE(VerQueryValue(block, "\\StringFileInfo\\040904b0\\FileVersion", &text));
  EXPECT_EQ(text, "5.1.2600.5512");
  ASSERT_TRUE(VerQueryValue(block, "\\StringFileInfo\\040904B0\\FileDescription", &text));
  EXPECT_EQ(text, "Test module (x86)");
  std::vector<BYTE> translation;
  ASSERT_TRUE(VerQueryValue(block, "\\VarFileInfo\\Translation", &translation));
  EXPECT_EQ(translation, (std::vector<BYTE>{0x09, 0x04, 0xB0, 0x04}));
  EXPECT_FALSE(VerQueryValue(block, "\\StringFileInfo\\040904B0\\NoSuchValue", &text));
  EXPECT_FALSE(VerQueryValue(block, "\\VarFileInfo\\Translation\\Deeper", &translation));
  // A block cut short is refused, never read past.
  std::vector<BYTE> cut(block.begin(), block.begin() + 40);
  EXPECT_FALSE(VerQueryValue(cut, "\\", &fixed));
}

class VersionFilesTest : public zelvo::test::MachineTest {};

// The machine's calls by Windows path: the browser's version from the default machine, and the
// errors of files that hold none.
TEST_F(VersionFilesTest, GetFileVersionInfoReadsFilesOfTheMachine) {
  std::string const browser = "C:\\Program Files\\Internet Explorer\\IEXPLORE.EXE";
  DWORD handle = 7;
  DWORD const size = GetFileVersionInfoSize(browser, &handle);
  ASSERT_GT(size, 0u) << GetLastError();
  EXPECT_EQ(handle, 0u);
  std::vector<BYTE> block;
  ASSERT_TRUE(GetFileVersionInfo(browser, handle, size, block));
  EXPECT_EQ(block.size(), size);
  VS_FIXEDFILEINFO fixed;
  ASSERT_TRUE(VerQueryValue(block, "\\", &fixed));
  EXPECT_EQ(Version(fixed), "7.0.6002.18005");

  fs::path const drive = MachinePath() / "drive_c";
  fs::copy_file(kImages / "Bare.dll", drive / "Bare.dll");
  std::ofstream(drive / "notes.txt") << "MZ but nothing more";
  struct Row {
    const char* path;
    DWORD error;
  } const rows[] = {
      {"C:\\Bare.dll", ERROR_RESOURCE_DATA_NOT_FOUND},
      {"C:\\notes.txt", ERROR_BAD_EXE_FORMAT},
      {"C:\\missing.dll", ERROR_FILE_NOT_FOUND},
      {"C:\\Windows", ERROR_ACCESS_DENIED},
      {"relative.dll", ERROR_PATH_NOT_FOUND},
  };
  for (const Row& row : rows) {
    SetLastError(kSentinel);
    EXPECT_EQ(GetFileVersionInfoSize(row.path, &handle), 0u) << row.path;
    EXPECT_EQ(GetLastError(), row.error) << row.path;
    SetLastError(kSentinel);
    EXPECT_FALSE(GetFileVersionInfo(row.path, 0, 100, block)) << row.path;
    EXPECT_EQ(GetLastError(), row.error) << row.path;
  }
}

// Damaged and hostile images: each is refused with its own error and message, never read past.
TEST(PeImage, DamagedImagesGetClearErrors) {
  std::vector<BYTE> const good = ReadBytes(kImages / "Test64.dll");
  Layout const l = LayoutOf(good);
  ASSERT_NE(l.resourceSection, 0u);
  struct Row {
    const char* name;
    std::function<void(std::vector<BYTE>&)> damage;
    DWORD error;
    const char* message;
    bool headersRead;  // the damage is past the headers: only the resource look-up fails
  } const rows[] = {
      {"cut inside the MS-DOS header", [](auto& b) { b.resize(40); }, ERROR_BAD_EXE_FORMAT, "shorter than an MS-DOS", false},
      {"no MZ", [](auto& b) { b[0] = 'Z'; }, ERROR_BAD_EXE_FORMAT, "\"MZ\"", false},
      {"new header past the end", [](auto& b) { Put32(b, 60, 0xFFFFFFF0u); }, ERROR_BAD_EXE_FORMAT,
       "new header's offset", false},
      {"new header inside the MS-DOS header", [](auto& b) { Put32(b, 60, 0); }, ERROR_BAD_EXE_FORMAT,
       "new header's offset", false},
      {"no PE signature", [&](auto& b) { b[l.pe + 1] = 'X'; }, ERROR_BAD_EXE_FORMAT, "\"PE\\0\\0\"", false},
      {"97 sections", [&](auto& b) { Put16(b, l.pe + 6, 97); }, ERROR_BAD_EXE_FORMAT, "96 sections", false},
      {"section table past the end", [&](auto& b) { Put16(b, l.pe + 6, 90); }, ERROR_BAD_EXE_FORMAT,
       "section table runs beyond", false},
      {"optional header of one byte", [&](auto& b) { Put16(b, l.pe + 20, 1); }, ERROR_BAD_EXE_FORMAT,
       "too short for its magic", false},
      {"optional header past the end", [&](auto& b) { Put16(b, l.pe + 20, 0xFFFF); }, ERROR_BAD_EXE_FORMAT,
       "optional header runs beyond", false},
      {"optional header shorter than its kind", [&](auto& b) { Put16(b, l.pe + 20, 100); }, ERROR_BAD_EXE_FORMAT,
       "shorter than its kind", false},
      {"a ROM image's magic", [&](auto& b) { Put16(b, l.optional, 0x107); }, ERROR_BAD_EXE_FORMAT,
       "neither 0x10B nor 0x20B", false},
      {"more data directories than the header holds", [&](auto& b) { Put32(b, l.optional + 108, 0x40000000u); },
       ERROR_BAD_EXE_FORMAT, "data directories run beyond", false},
      {"section data past the end", [&](auto& b) { Put32(b, l.resourceSection + 20, 0x7FFFFFF0u); },
       ERROR_BAD_EXE_FORMAT, "\".rsrc\" runs beyond", false},
      {"resource directory outside every section", [&](auto& b) { Put32(b, l.resourceDir, 0x00F00000u); },
       ERROR_BAD_EXE_FORMAT, "outside every section", false},
      {"65535 resource types", [&](auto& b) { Put16(b, l.resourceRaw + 14, 0xFFFF); }, ERROR_BAD_EXE_FORMAT,
       "entries run beyond", true},
      {"resource type leads to data", [&](auto& b) { b[l.resourceRaw + 16 + 7] &= 0x7F; }, ERROR_BAD_EXE_FORMAT,
       "leads to data", true},
      {"resource subdirectory past the section", [&](auto& b) { Put32(b, l.resourceRaw + 16 + 4, 0x8000FFF0u); },
       ERROR_BAD_EXE_FORMAT, "directory lies beyond", true},
      {"no version resource", [&](auto& b) { Put32(b, l.resourceRaw + 16, 3); }, ERROR_RESOURCE_TYPE_NOT_FOUND,
       "no resource of that type", true},
  };
  for (const Row& row : rows) {
    std::vector<BYTE> bytes = good;
    row.damage(bytes);
    PeHeaders h;
    PeResult r = Parse(bytes, h);
    EXPECT_EQ(bool(r), row.headersRead) << row.name << ": " << r.message;
    std::vector<BYTE> block;
    if (r) r = VersionOf(bytes, block);
    EXPECT_EQ(r.error, row.error) << row.name;
    EXPECT_NE(r.message.find(row.message), std::string::npos) << row.name << ": " << r.message;
  }
}

// Every cut of each seed, and a few hundred random changes of it and of its version block: never a
// crash or a read out of bounds (the sanitizers of the CI build watch).
TEST(PeImage, FuzzCorpusReplaysWithCutsAndMutations) {
  std::vector<std::vector<BYTE>> seeds;
  for (const auto& entry : fs::directory_iterator(ZELVO_PE_CORPUS)) seeds.push_back(ReadBytes(entry.path()));
  ASSERT_GE(seeds.size(), 2u);
  std::mt19937 rng(4550);
  for (const auto& seed : seeds) {
    std::vector<BYTE> block;
    ASSERT_TRUE(VersionOf(seed, block));
    for (const std::vector<BYTE>* good : {&seed, static_cast<const std::vector<BYTE>*>(&block)}) {
      for (std::size_t n = 0; n < good->size(); n += 7) LLVMFuzzerTestOneInput(good->data(), n);
      for (int i = 0; i < 400; ++i) {
        std::vector<BYTE> bytes = *good;
        for (int e = 1 + int(rng() % 4); e > 0; --e) bytes[rng() % bytes.size()] = BYTE(rng());
        if (rng() % 8 == 0) bytes.resize(rng() % bytes.size());
        LLVMFuzzerTestOneInput(bytes.data(), bytes.size());
      }
    }
  }
}

// Module files that are images stand for their companion shared object, only at the caller's
// bitness.
class ImageModulesTest : public zelvo::test::MachineTest {
 protected:
  // Lays `image` into a folder of the machine, with the test server as its companion unless not.
  std::string Place(const std::string& image, bool companion = true) {
    fs::path const folder = MachinePath() / "drive_c" / "Modules";
    fs::create_directories(folder);
    fs::copy_file(kImages / image, folder / image, fs::copy_options::overwrite_existing);
    if (companion) fs::copy_file(kServer, folder / (image + ".so"), fs::copy_options::overwrite_existing);
    return "C:\\Modules\\" + image;
  }
  void TearDown() override {
    machine::SetProgramIs32Bit(false);
    MachineTest::TearDown();
  }
};

TEST_F(ImageModulesTest, AnImageLoadsItsCompanionOnlyAtTheCallersBitness) {
  std::string const image32 = Place("Test32.dll");
  std::string const image64 = Place("Test64.dll");
  struct Row {
    const char* name;
    bool machine64;
    bool program32;
    bool loads32;
    bool loads64;
  } const rows[] = {
      {"64-bit program on a 64-bit machine", true, false, false, true},
      {"32-bit program on a 64-bit machine", true, true, true, false},
      {"program on a 32-bit machine", false, false, true, false},
  };
  for (const Row& row : rows) {
    ASSERT_EQ(machine::SetWindowsVersion(machine::WindowsVersion::Vista, 2, row.machine64), ERROR_SUCCESS);
    machine::SetProgramIs32Bit(row.program32);
    for (auto [path, loads] : {std::pair{image32, row.loads32}, std::pair{image64, row.loads64}}) {
      SetLastError(kSentinel);
      HMODULE const m = LoadLibrary(path);
      if (loads) {
        ASSERT_NE(m, nullptr) << row.name << ": " << path << " " << GetLastError();
        EXPECT_NE(GetProcAddress(m, "ZelvoTestCalls"), nullptr) << row.name;
        EXPECT_EQ(GetModuleHandle(path), m) << row.name;
        EXPECT_TRUE(FreeLibrary(m));
      } else {
        EXPECT_EQ(m, nullptr) << row.name << ": " << path;
        EXPECT_EQ(GetLastError(), ERROR_BAD_EXE_FORMAT) << row.name << ": " << path;
      }
    }
  }
}

TEST_F(ImageModulesTest, ImagesWithoutCompanionOrDamagedAreRefused) {
  std::string const alone = Place("Test64.dll", false);
  SetLastError(kSentinel);
  EXPECT_EQ(LoadLibrary(alone), nullptr);
  EXPECT_EQ(GetLastError(), ERROR_MOD_NOT_FOUND);

  std::vector<BYTE> bytes = ReadBytes(kImages / "Test64.dll");
  Put16(bytes, ReadLe32(bytes.data() + 60) + 24, 0x107);
  fs::path const damaged = MachinePath() / "drive_c" / "Modules" / "Damaged.dll";
  std::ofstream(damaged, std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()), std::streamsize(bytes.size()));
  fs::copy_file(kServer, damaged.string() + ".so");
  SetLastError(kSentinel);
  EXPECT_EQ(LoadLibrary("C:\\Modules\\Damaged.dll"), nullptr);
  EXPECT_EQ(GetLastError(), ERROR_BAD_EXE_FORMAT);
}
