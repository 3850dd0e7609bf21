// The service's database location: the one the statistics client reads too.
#include "Services/ProgramStatisticsSvc/DatabaseSettings.h"

namespace zvprogst {

CStatisticsDatabase::Location MachineDatabaseLocation() {
  CStatisticsDatabase::Location location;
  location.resolver = zvpsapi::DatabaseLocation;
  return location;
}

}  // namespace zvprogst
