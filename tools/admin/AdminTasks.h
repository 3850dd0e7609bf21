#pragma once
// zelvo-admin's scheduled tasks and network connections, through the Task Scheduler 1.0 and
// firewall components.
#include <iosfwd>

namespace zelvo::admin {

// The tasks the 1.0 view shows (the task folder's top), then those of the folders below it
// that only the 2.0 view reaches, each with its next run.
void Tasks(std::ostream& out);
// The host's interfaces as the machine's connections: status, media, firewall and sharing.
void Connections(std::ostream& out);

}  // namespace zelvo::admin
