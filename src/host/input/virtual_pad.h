#pragma once

#include <cstdint>
#include <memory>

namespace pelmar {

// An Xbox 360 controller's state, laid out as the bus driver takes it. All zero is neutral.
struct PadReport {
  bool operator==(const PadReport&) const = default;

  std::uint16_t buttons = 0;
  std::uint8_t leftTrigger = 0;
  std::uint8_t rightTrigger = 0;
  std::int16_t leftX = 0;
  std::int16_t leftY = 0;
  std::int16_t rightX = 0;
  std::int16_t rightY = 0;
};
static_assert(sizeof(PadReport) == 12);

// A controller that games see. Destroying it unplugs it.
class VirtualPad {
 public:
  virtual ~VirtualPad() = default;
  virtual bool update(const PadReport& report) = 0;
};

// The driver that virtual controllers plug into. It outlives its pads. Any thread may call.
class PadBus {
 public:
  virtual ~PadBus() = default;
  virtual bool available() = 0;
  // Null on failure. Waits up to a second for games to see the pad.
  virtual std::unique_ptr<VirtualPad> plug() = 0;
};

// ViGEmBus, through the ViGEmClient.dll in the program's folder. Unavailable without either.
std::unique_ptr<PadBus> make_vigem_bus();

}  // namespace pelmar
