#pragma once

// The service "PelmarVirtualDisplay": one pipe, one client at a time, and the software display
// device that outlives the clients.
namespace pelmar {

// Runs the service control dispatcher. 0, or the dispatcher's Windows error.
int run_virtual_display_dispatcher();

}  // namespace pelmar
