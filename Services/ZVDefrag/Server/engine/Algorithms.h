#pragma once
// The placement algorithms an optimisation runs. They see the volume only through the engine's
// queries and change it only through MoveFile; what counts is the model they leave behind.
// Every loop looks at the abort flag before each file or extent.
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "Services/ZVDefrag/Server/engine/BackendInterfaces.h"

namespace zvdefrag {

class CBaseAlgorithm {
 public:
  CBaseAlgorithm(IBackendAlgorithm& engine, IBackend& volume) : m_Engine(engine), m_Volume(volume) {}
  virtual ~CBaseAlgorithm() = default;
  virtual bool Run() = 0;

  // Moves the $MFT's later runs up behind its first ones while the room behind them is free or
  // movable; the first 16 records are never moved.
  void DefragmentMft(MoveCallback callback, void* user);

 protected:
  IBackendAlgorithm& m_Engine;
  IBackend& m_Volume;
};

// Compacts the volume from its start: $MFT, then the boot files in Layout.ini order, then every
// gap filled with files from the volume's end, fragmented files made whole on the way.
class CSpaceAlgorithm final : public CBaseAlgorithm {
 public:
  using CBaseAlgorithm::CBaseAlgorithm;
  bool Run() override;

  bool ReadLayoutIni(std::vector<std::string>& out);
  void PlaceLayoutFiles();
  void PlaceInOrder(const FileItemList& files);
  std::int32_t FillGap(std::uint64_t start, std::uint64_t length, bool allowTail, const std::shared_ptr<CFileItem>& excluded);
  static void OnMoveProgress(bool moved, std::uint64_t clusters, void* user);

  std::uint32_t Phase() const { return m_Phase; }
  std::uint64_t SmallestUnfillableGap() const { return m_SmallestUnfillableGap; }
  const FileItemList& PlacedFiles() const { return m_PlacedFiles; }

 private:
  void MainPass();
  bool MakeRemainingFilesWhole();  // true when a file was moved
  std::int32_t Move(const std::shared_ptr<CFileItem>& file, std::uint64_t target, bool makeRoom);

  std::uint64_t m_ProgressDone = 0;
  std::uint64_t m_ProgressTotal = 0;
  std::uint32_t m_Phase = 0;
  std::uint64_t m_SmallestUnfillableGap = 0;
  FileItemList m_PlacedFiles;
};

// Moves each fragmented file whole into the first free run that holds it; nothing else.
class CStealthAlgorithm final : public CBaseAlgorithm {
 public:
  using CBaseAlgorithm::CBaseAlgorithm;
  bool Run() override;
};

// Scatters pieces of files to random places (for trying the others).
class CFragmentAlgorithm final : public CBaseAlgorithm {
 public:
  using CBaseAlgorithm::CBaseAlgorithm;
  bool Run() override;
};

// 0 stealth, 1 space, 2 fragment; null for any other id.
std::unique_ptr<CBaseAlgorithm> CreateAlgorithm(std::uint32_t id, IBackendAlgorithm& engine, IBackend& volume);

}  // namespace zvdefrag
