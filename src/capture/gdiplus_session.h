#pragma once

namespace pelmar {

// Starts GDI+ once for the process and keeps it until exit; false when it could not start.
bool start_gdiplus();

}  // namespace pelmar
