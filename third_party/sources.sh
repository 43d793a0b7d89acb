# The source archives, as "Debian source package=version", file name and SHA-256.
# shellcheck shell=bash disable=SC2034

# libwebrtc M150 comes out of Chromium's source package. Debian 12 is frozen, so this pin stays.
chromium=(chromium=150.0.7871.100-1~deb12u1 chromium_150.0.7871.100.orig.tar.xz
  2d39244586a0e28242ea082777dbfa877e9d374e62bf9f2d86a92b0a142118cd)
opus=(opus/trixie opus_1.5.2.orig.tar.gz
  65c1d2f78b9f2fb20082c38cbe47c951ad5839345876e46941612ee87f9a7ce1)
miniupnpc=(miniupnpc/trixie miniupnpc_2.2.8.orig.tar.gz
  05b929679091b9921b6b6c1f25e39e4c8d1f4d46c8feb55a412aa697aee03a93)
