#include <gtest/gtest.h>

#include "Components/winlayer/NTException.h"
#include "Components/winlayer/NtSSPIEr.h"
#include "Components/winlayer/NetAdapter.h"
#include "Platform/core/WinError.h"

namespace winlayer {
std::size_t LanManTableSizeForTests();
}

using namespace winlayer;

namespace {

template <typename F>
ENTException Raised(F f) {
  try {
    f();
  } catch (const ENTException& e) {
    return e;
  }
  ADD_FAILURE() << "nothing raised";
  return ENTException("", 0xDEAD);
}

}  // namespace

// Windows' own texts for the system and network codes the library reports; FormatMessage
// hands them back with CR LF.
TEST(NTException, SystemTextsAreWindowsOwn) {
  struct Row { win::DWORD code; const char* text; };
  for (Row r : {Row{5, "5: Access is denied.\r\n"},
                Row{2, "2: The system cannot find the file specified.\r\n"},
                Row{6, "6: The handle is invalid.\r\n"},
                Row{53, "53: The network path was not found.\r\n"},
                Row{1060, "1060: The specified service does not exist as an installed service.\r\n"},
                Row{1062, "1062: The service has not been started.\r\n"},
                Row{1208, "1208: An extended error has occurred.\r\n"},
                Row{1219, "1219: Multiple connections to a server or shared resource by the same user, using more "
                          "than one user name, are not allowed. Disconnect all previous connections to the server "
                          "or shared resource and try again.\r\n"},
                Row{1300, "1300: Not all privileges or groups referenced are assigned to the caller.\r\n"},
                Row{1332, "1332: No mapping between account names and security IDs was done.\r\n"},
                Row{1789, "1789: The trust relationship between this workstation and the primary domain failed.\r\n"},
                Row{2108, "2108: The network connection was made successfully, but the user had to be prompted for "
                          "a password other than the one originally specified.\r\n"},
                Row{2250, "2250: This network connection does not exist.\r\n"},
                Row{0xDEAD, "57005: "}}) {
    EXPECT_EQ(GetLastErrorString(r.code), r.text) << r.code;
  }
  // Signed decimal, as the library has always printed codes.
  EXPECT_EQ(GetLastErrorString(0xFFFFFFFFu), "-1: ");
}

TEST(NTException, LanManagerTexts) {
  EXPECT_EQ(LanManTableSizeForTests(), 285u);
  struct Row { win::DWORD status; const char* text; };
  for (Row r : {Row{2102, "2102:  The workstation driver is not installed."},
                Row{2103, "2103:  The server could not be located."},
                Row{2114, "2114:  The Server service is not started."},
                Row{2137, "2137: Unknown error"},
                Row{2138, "2138:  The Workstation service has not been started."},
                Row{2221, "2221:  The user name could not be found."},
                Row{2226, "2226:  This operation is only allowed on the primary domain controller of the domain."},
                Row{2250, "2250:  The network connection could not be found."},
                Row{2310, "2310:  This shared resource does not exist."},
                Row{2453, "2453:  Could not find domain controller for this domain."},
                Row{2500, "2500:  The program below returned an MS-DOS error code:"},
                Row{2516, "2516:  Connecting to the Remoteboot server..."},
                Row{2550, "2550:  The browser service was configured with MaintainServerList=No."},
                Row{2610, "2610: Service failed to start since none of the network adapters started with this service."},
                Row{2672, "2672: The specified volume is offline"},
                Row{2690, "2690: Dfs internal error"},
                // Below the table, in its gaps and above it: the system's own text.
                Row{5, "5: Access is denied.\r\n"},
                Row{2099, "2099: "},
                Row{2100, "2100: "},
                Row{2108, "2108: The network connection was made successfully, but the user had to be prompted for "
                          "a password other than the one originally specified.\r\n"},
                Row{2691, "2691: "}}) {
    EXPECT_EQ(GetNetApiErrorString(r.status), r.text) << r.status;
  }
  ENTException e = Raised([] { CreateNetApiException(2221); });
  EXPECT_EQ(e.ErrorCode, 2221u);
  EXPECT_EQ(e.Message(), "2221:  The user name could not be found.");
  EXPECT_NO_THROW(CreateNetApiException(0));
}

TEST(NTException, SspiTexts) {
  EXPECT_EQ(GetSSPIErrorString(0x8009030C), "The logon attempt failed");
  EXPECT_EQ(GetSSPIErrorString(0x0009030C), "The logon attempt failed");
  EXPECT_EQ(GetSSPIErrorString(0x8009030A),
            "The per-message Quality of Protection is not supported by the security package ");
  EXPECT_EQ(GetSSPIErrorString(0x00090312),
            "The function completed successfully, but must be called again to complete the context ");
  EXPECT_EQ(GetSSPIErrorString(0x80090318), "The supplied message is incomplete. The signature was not verified");
  // Outside the table: the masked key in the LAN Manager form, the number once.
  EXPECT_EQ(GetSSPIErrorString(0x80090320), "590624: ");
  ENTException e = Raised([] { CreateSSPIApiException(0x8009030C); });
  EXPECT_EQ(e.ErrorCode, 0x8009030Cu);
  EXPECT_EQ(e.Message(), "The logon attempt failed");
  EXPECT_TRUE(SEC_SUCCESS(0x00090312));
  EXPECT_TRUE(SEC_SUCCESS(0));
  EXPECT_FALSE(SEC_SUCCESS(0x80090308));
}

TEST(NTException, LastErrorFamily) {
  win::SetLastError(0);
  EXPECT_NO_THROW(CreateException());
  win::SetLastError(5);
  ENTException e = Raised([] { CreateException(); });
  EXPECT_EQ(e.ErrorCode, 5u);
  EXPECT_EQ(e.Message(), "5: Access is denied.\r\n");

  // A call that failed without setting the last error still raises, with code 0.
  win::SetLastError(0);
  e = Raised([] { Check(false); });
  EXPECT_EQ(e.ErrorCode, 0u);
  EXPECT_NE(e.Message().find("0: "), std::string::npos);
  win::SetLastError(1060);
  e = Raised([] { Check(false); });
  EXPECT_EQ(e.ErrorCode, 1060u);
  EXPECT_NO_THROW(Check(true));
}

TEST(NTException, LsaFamilyKeepsTheStatusAndShowsTheWindowsText) {
  EXPECT_NO_THROW(CreateLsaApiException(0));
  ENTException e = Raised([] { CreateLsaApiException(0xC0000022); });
  EXPECT_EQ(e.ErrorCode, 0xC0000022u);
  EXPECT_EQ(e.Message(), "5: Access is denied.\r\n");
  e = Raised([] { CreateLsaApiException(0xC0000073); });
  EXPECT_EQ(e.Message(), "1332: No mapping between account names and security IDs was done.\r\n");
}

TEST(NTException, WNetFamily) {
  EXPECT_NO_THROW(CreateWNetException(0));
  ENTException e = Raised([] { CreateWNetException(53); });
  EXPECT_EQ(e.ErrorCode, 53u);
  EXPECT_EQ(e.Message(), "53: The network path was not found.\r\n");

  // The extended error takes the provider's code and text.
  net::Provider p;
  p.lastError = [](win::DWORD* code, std::string* text, std::string* provider) {
    *code = 4711;
    *text = "Provider says no";
    *provider = "Test Network";
    return win::DWORD{0};
  };
  net::SetProviderForTests(p);
  e = Raised([] { CreateWNetException(win::ERROR_EXTENDED_ERROR); });
  net::SetProviderForTests({});
  EXPECT_EQ(e.ErrorCode, 4711u);
  EXPECT_EQ(e.Message(), "4711: Provider says no");
}
