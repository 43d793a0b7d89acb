#include "devices/mic_setup/mic_setup.h"

#include <gtest/gtest.h>

namespace pelmar {
namespace {

TEST(MicSetupPaths, LieInTheCableFolderBesideTheProgram) {
  const MicSetupPaths paths = mic_setup_paths(LR"(C:\Program Files\Pelmar\PelmarMicSetup.exe)");
  EXPECT_EQ(paths.cableFolder, LR"(C:\Program Files\Pelmar\cable)");
  EXPECT_EQ(paths.installer, LR"(C:\Program Files\Pelmar\cable\VBCABLE_Setup_x64.exe)");
  // Separators before the name go with it.
  EXPECT_EQ(mic_setup_paths(LR"(D:\Tools\\/PelmarMicSetup.exe)").cableFolder, LR"(D:\Tools\cable)");
  EXPECT_TRUE(mic_setup_paths(L"PelmarMicSetup.exe").installer.empty());
}

}  // namespace
}  // namespace pelmar
