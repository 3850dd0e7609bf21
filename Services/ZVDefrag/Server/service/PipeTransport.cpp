// The named-pipe transport of a connection.
#include "Services/ZVDefrag/Server/service/PipeTransport.h"

#include "Platform/core/WinError.h"
#include "Platform/files/Files.h"
#include "Platform/kernel/Handles.h"
#include "Platform/pipes/Pipes.h"

#include <vector>

namespace zvdefrag {

CNamedPipeTransport::~CNamedPipeTransport() { win::CloseHandle(m_Pipe); }

std::uint32_t CNamedPipeTransport::WritePart(const std::uint8_t* bytes, std::size_t count) {
  win::DWORD written = 0;
  return win::WriteFile(m_Pipe, bytes, static_cast<win::DWORD>(count), &written) ? 0 : win::GetLastError();
}

std::uint32_t CNamedPipeTransport::WritePartGathered(const std::uint8_t* header, std::size_t headerBytes,
                                                     const std::uint8_t* payload, std::size_t payloadBytes) {
  win::DWORD written = 0;
  return win::pipes::WritePipeGathered(m_Pipe, header, static_cast<win::DWORD>(headerBytes), payload,
                                       static_cast<win::DWORD>(payloadBytes), &written)
             ? 0
             : win::GetLastError();
}

std::uint32_t CNamedPipeTransport::WriteParts(const SPart* parts, std::size_t count) {
  std::vector<win::pipes::PipeGatheredMessage> messages(count);
  for (std::size_t i = 0; i < count; ++i)
    messages[i] = {parts[i].Header, static_cast<win::DWORD>(parts[i].HeaderBytes), parts[i].Payload,
                   static_cast<win::DWORD>(parts[i].PayloadBytes)};
  win::DWORD written = 0;
  return win::pipes::WritePipeMessages(m_Pipe, messages.data(), static_cast<win::DWORD>(count), &written)
             ? 0
             : win::GetLastError();
}

void CNamedPipeTransport::Flush() { win::FlushFileBuffers(m_Pipe); }

void CNamedPipeTransport::Close() { win::DisconnectNamedPipe(m_Pipe); }

bool CNamedPipeTransport::ImpersonateClient() { return win::ImpersonateNamedPipeClient(m_Pipe); }

}  // namespace zvdefrag
