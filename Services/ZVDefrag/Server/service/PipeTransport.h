#pragma once
// A connection's transport over one instance of the machine's named pipe: parts are written as
// one pipe message each, Close disconnects the instance (the client reads end of file), and the
// client is impersonated by the pipe's peer credentials. The transport owns the pipe handle.
#include "Platform/core/WinTypes.h"
#include "Services/ZVDefrag/Server/service/PipeConnection.h"

namespace zvdefrag {

class CNamedPipeTransport final : public IPipeTransport {
 public:
  explicit CNamedPipeTransport(win::HANDLE pipe) : m_Pipe(pipe) {}
  ~CNamedPipeTransport() override;
  CNamedPipeTransport(const CNamedPipeTransport&) = delete;
  CNamedPipeTransport& operator=(const CNamedPipeTransport&) = delete;

  std::uint32_t WritePart(const std::uint8_t* bytes, std::size_t count) override;
  std::uint32_t WritePartGathered(const std::uint8_t* header, std::size_t headerBytes, const std::uint8_t* payload,
                                  std::size_t payloadBytes) override;
  std::uint32_t WriteParts(const SPart* parts, std::size_t count) override;
  void Flush() override;
  void Close() override;
  bool ImpersonateClient() override;
  win::HANDLE Handle() const { return m_Pipe; }

 private:
  win::HANDLE m_Pipe;
};

}  // namespace zvdefrag
