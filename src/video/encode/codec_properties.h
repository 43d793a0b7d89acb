#pragma once

#include "video/encode/encoder_settings.h"
#include "video/encode/encoder_transform.h"

namespace pelmar {

// The codec interface of a running transform, as the settings control reads and writes it.
class TransformProperties final : public CodecProperties {
 public:
  explicit TransformProperties(ICodecAPI& settings) : settings_(settings) {}

  Answer supported(CodecProperty property) override;
  Answer modifiable(CodecProperty property) override;
  std::optional<std::uint32_t> read(CodecProperty property) override;
  bool write(CodecProperty property, std::uint32_t value) override;
  std::optional<Range> range(CodecProperty property) override;
  std::optional<std::vector<std::optional<std::uint32_t>>> values(CodecProperty property) override;

 private:
  ICodecAPI& settings_;
};

// A property's value as a 32-bit unsigned number, when it is one.
std::optional<std::uint32_t> number_of_variant(const VARIANT& value);

}  // namespace pelmar
