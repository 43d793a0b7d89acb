#include "audio/cable_endpoints.h"

#include <gtest/gtest.h>

namespace pelmar {
namespace {

TEST(CableEndpoints, AreKnownByTheDriversNamesWhateverTheirLabel) {
  struct Case {
    EndpointNames names;
    EDataFlow flow;
    bool accept16;
    bool cable;
  };
  const Case cases[] = {
      {{L"VB-Audio Virtual Cable", L"CABLE Output", kCableOutputName}, eCapture, false, true},
      // Relabelled: the interface name still tells.
      {{L"vb-audio virtual cable", L"Pelmar Microphone", L"Pelmar Microphone (VB)"},
       eCapture,
       false,
       true},
      {{L"", L"", L"cable output (vb-audio virtual cable)"}, eCapture, false, true},
      {{L"Realtek Audio", L"Microphone", kCableOutputName}, eCapture, false, false},
      {{L"", L"", kCableInputName}, eRender, false, true},
      {{L"VB-Audio Virtual Cable", L"CABLE Input", kCable16ChannelInputName},
       eRender,
       false,
       false},
      {{L"VB-Audio Virtual Cable", L"CABLE Input", kCable16ChannelInputName}, eRender, true, true},
      {{L"Realtek Audio", L"Speakers", kCableInputName}, eRender, false, false},
      {{L"VB-Audio Virtual Cable", L"CABLE Input", kCableInputName}, eAll, false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.names.friendlyName.size() << " " << c.flow);
    EXPECT_EQ(cable_names_match(c.names, c.flow, c.accept16), c.cable);
  }

  EXPECT_TRUE(is_cable_output({L"VB-AUDIO VIRTUAL CABLE", L"CABLE Output", kCableOutputName}));
  EXPECT_FALSE(
      is_cable_output({L"VB-Audio Virtual Cable", L"Pelmar Microphone", kCableOutputName}));
  EXPECT_FALSE(is_cable_output(
      {L"VB-Audio Virtual Cable", L"CABLE Output", L"cable output (VB-Audio Virtual Cable)"}));
}

}  // namespace
}  // namespace pelmar
