// A compute shader that Wine cannot compile: the comparison of a reconstruction with its captured
// frame. Wine's HLSL compiler has no group barriers and no stores to structured buffers, so the
// stand-in compiles the one program it knows into a marker, and runs it on the processor when it
// is dispatched: it reads the bound constants, views and sampler back, computes what the program
// computes, and writes the result into the bound buffer.
//
// It knows the program by its text. A changed text is refused, and so is any binding that the
// program does not declare: the stand-in must be brought up to date with the program it mimics.
#include <windows.h>

#include <d3d11.h>
#include <d3dcompiler.h>

#include <algorithm>
#include <array>
#include <bit>
#include <cmath>
#include <cstring>
#include <string_view>
#include <vector>

#include "rig/windows/stand_in/graphics/gpu.h"
#include "rig/windows/stand_in/patch.h"
#include "rig/windows/stand_in/steering.h"

namespace stand_in {
namespace {

// FNV-1a of the program's text, and the name it is compiled under.
constexpr std::uint64_t kMetricText = 0xa9604a74d29db61fULL;
constexpr std::string_view kMetricName = "local reconstruction metric";
constexpr std::string_view kMarker = "rig: the reconstruction metric";
constexpr GUID kMetricKey{0x6a1c0d52, 0x91b7, 0x4f0e, {0x8d, 0x31, 0, 0, 0, 0, 2, 1}};

constexpr UINT kColumns = 256;
constexpr UINT kRows = 128;
constexpr UINT kGroupSide = 16;
// 16 groups across and 8 down, so 128 results of two floats each.
constexpr UINT kResults = (kColumns / kGroupSide) * (kRows / kGroupSide);

std::uint64_t fnv1a(const void* data, SIZE_T size) {
  std::uint64_t hash = 0xcbf29ce484222325ULL;
  for (SIZE_T i = 0; i < size; ++i) {
    hash ^= static_cast<const std::uint8_t*>(data)[i];
    hash *= 0x100000001b3ULL;
  }
  return hash;
}

HRESULT WINAPI compile(const void* source, SIZE_T size, const char* name,
                       const D3D_SHADER_MACRO* defines, ID3DInclude* include, const char* entry,
                       const char* target, UINT flags, UINT effectFlags, ID3DBlob** code,
                       ID3DBlob** errors) {
  // Wine gets the first try, so the marker comes into play only for a program that it fails to
  // compile.
  const HRESULT result = WINE_FUNCTION("d3dcompiler_47.dll", D3DCompile)(
      source, size, name, defines, include, entry, target, flags, effectFlags, code, errors);
  // The null test must come first, because the comparison builds a string_view from the name.
  if (SUCCEEDED(result) || !name || name != kMetricName) return result;
  // Defines or an include handler could change the program without changing its text, and so its
  // hash; they are refused along with a different entry point or target.
  if (fnv1a(source, size) != kMetricText || std::string_view(entry) != "main" ||
      std::string_view(target) != "cs_5_0" || defines || include) {
    return refuse(result, "A reconstruction metric that the rig's compiler does not know");
  }
  // Wine's failed attempt may have left its messages here. They are dropped, so that the caller
  // sees a success without errors.
  if (errors && *errors) {
    (*errors)->Release();
    *errors = nullptr;
  }
  // The blob holds the marker's text in place of bytecode. It is good only for
  // create_compute_shader, which recognises it by size and content.
  const HRESULT made = WINE_FUNCTION("d3dcompiler_47.dll", D3DCreateBlob)(kMarker.size(), code);
  if (FAILED(made)) return made;
  std::memcpy((*code)->GetBufferPointer(), kMarker.data(), kMarker.size());
  return S_OK;
}

bool is_marker(const void* code, SIZE_T size) {
  return size == kMarker.size() && std::memcmp(code, kMarker.data(), size) == 0;
}

HRESULT(WINAPI* wineCreateComputeShader)
(ID3D11Device*, const void*, SIZE_T, ID3D11ClassLinkage*, ID3D11ComputeShader**);
HRESULT WINAPI create_compute_shader(ID3D11Device* device, const void* code, SIZE_T size,
                                     ID3D11ClassLinkage* linkage, ID3D11ComputeShader** shader) {
  if (!is_marker(code, size)) return wineCreateComputeShader(device, code, size, linkage, shader);
  if (linkage) return refuse(E_INVALIDARG, "The reconstruction metric with class linkage");
  // A program that does nothing holds the place of the one that runs here.
  constexpr std::string_view kEmpty = "[numthreads(1, 1, 1)] void main() {}";
  // The caller needs a real shader object that it can bind and release, and that CSGetShader hands
  // back at dispatch. The marker itself is no bytecode, so a compiled empty program is used to
  // create one.
  ComPtr<ID3DBlob> empty;
  HRESULT result = WINE_FUNCTION("d3dcompiler_47.dll", D3DCompile)(
      kEmpty.data(), kEmpty.size(), nullptr, nullptr, nullptr, "main", "cs_5_0", 0, 0, &empty,
      nullptr);
  if (FAILED(result)) return result;
  result = wineCreateComputeShader(device, empty->GetBufferPointer(), empty->GetBufferSize(),
                                   nullptr, shader);
  // Direct3D allows a null output pointer to validate the code only; there is then no object to
  // mark.
  if (FAILED(result) || !shader) return result;
  // The mark is kept on the shader object itself, so it goes away with the object and no table of
  // shaders has to be kept in step.
  const BYTE mark = 1;
  (*shader)->SetPrivateData(kMetricKey, sizeof mark, &mark);
  return result;
}

bool is_metric(ID3D11ComputeShader* shader) {
  BYTE mark = 0;
  // In: the room for the mark. A shader without private data under this key makes the call fail,
  // and so counts as an ordinary one.
  UINT size = sizeof mark;
  return shader && SUCCEEDED(shader->GetPrivateData(kMetricKey, &size, &mark)) && mark == 1;
}

struct Rgb {
  float r = 0, g = 0, b = 0;
  Rgb operator-(const Rgb& o) const { return {r - o.r, g - o.g, b - o.b}; }
  Rgb operator*(float f) const { return {r * f, g * f, b * f}; }
  Rgb operator+(const Rgb& o) const { return {r + o.r, g + o.g, b + o.b}; }
};

float luma(const Rgb& c) { return c.r * 0.2126f + c.g * 0.7152f + c.b * 0.0722f; }

// The view's texture as a shader reads it.
struct Picture {
  int width = 0;
  int height = 0;
  std::vector<Rgb> texels;

  // Coordinates outside the picture read the nearest edge texel. run_metric relies on this when it
  // asks for x + 1 in the last column or y + 1 in the last row: the reference's difference there
  // is 0.
  Rgb load(int x, int y) const {
    x = std::clamp(x, 0, width - 1);
    y = std::clamp(y, 0, height - 1);
    return texels[static_cast<std::size_t>(y) * width + x];
  }
  // Bilinear, clamped to the edges, level 0.
  Rgb sample(float u, float v) const {
    // Texel centres lie at half positions. With a width of 100, u = 0.255 gives x = 25, which is
    // texel 25 with no share of its neighbour.
    const float x = u * static_cast<float>(width) - 0.5f;
    const float y = v * static_cast<float>(height) - 0.5f;
    // Rounds down for negative values too, where a cast would round towards zero: u = 0 gives x =
    // -0.5, so left is -1 and fx 0.5, and both columns clamp to column 0.
    const float left = std::floor(x);
    const float top = std::floor(y);
    const float fx = x - left;
    const float fy = y - top;
    const int x0 = static_cast<int>(left);
    const int y0 = static_cast<int>(top);
    const Rgb upper = load(x0, y0) * (1 - fx) + load(x0 + 1, y0) * fx;
    const Rgb lower = load(x0, y0 + 1) * (1 - fx) + load(x0 + 1, y0 + 1) * fx;
    return upper * (1 - fy) + lower * fy;
  }
};

bool read_picture(ID3D11ShaderResourceView* view, Picture& picture) {
  if (!view) return false;
  D3D11_SHADER_RESOURCE_VIEW_DESC viewDescription{};
  view->GetDesc(&viewDescription);
  ComPtr<ID3D11Resource> resource;
  view->GetResource(&resource);
  const D3D11_TEXTURE2D_DESC description = description_of(resource.Get());
  const bool bgra = description.Format == DXGI_FORMAT_B8G8R8A8_UNORM;
  // The view must read the texture in its own format. An sRGB view, for example, would give a
  // shader converted values, which the plain division by 255 below does not reproduce.
  if (viewDescription.ViewDimension != D3D11_SRV_DIMENSION_TEXTURE2D ||
      (!bgra && description.Format != DXGI_FORMAT_R8G8B8A8_UNORM) ||
      viewDescription.Format != description.Format) {
    return false;
  }
  picture.width = static_cast<int>(description.Width);
  picture.height = static_cast<int>(description.Height);
  picture.texels.clear();
  for (const std::uint32_t pixel : read_texture(resource.Get())) {
    const float first = static_cast<float>(pixel & 0xFF) / 255.0f;
    const float second = static_cast<float>((pixel >> 8) & 0xFF) / 255.0f;
    const float third = static_cast<float>((pixel >> 16) & 0xFF) / 255.0f;
    // The lowest byte is blue in BGRA and red in RGBA. Alpha is left out, as the metric does not
    // use it.
    picture.texels.push_back(bgra ? Rgb{third, second, first} : Rgb{first, second, third});
  }
  return true;
}

bool read_constants(ID3D11DeviceContext* context, ID3D11Buffer* buffer, float (&values)[4]) {
  if (!buffer) return false;
  D3D11_BUFFER_DESC description{};
  buffer->GetDesc(&description);
  // A larger buffer is accepted, but only its first 16 bytes are read.
  if (description.ByteWidth < sizeof values) return false;
  // The processor reads through a staging copy, since a buffer bound as shader constants cannot
  // itself be mapped for reading. The description is reused, and the fields not named here become
  // zero.
  description = {.ByteWidth = sizeof values,
                 .Usage = D3D11_USAGE_STAGING,
                 .CPUAccessFlags = D3D11_CPU_ACCESS_READ};
  ComPtr<ID3D11Buffer> staging;
  if (FAILED(device_of(buffer)->CreateBuffer(&description, nullptr, &staging))) return false;
  // For a buffer the box counts bytes from left to right. Bottom and back must be 1, as an empty
  // box would copy nothing.
  const D3D11_BOX box{0, 0, 0, sizeof values, 1, 1};
  context->CopySubresourceRegion(staging.Get(), 0, 0, 0, 0, buffer, 0, &box);
  D3D11_MAPPED_SUBRESOURCE mapped{};
  // Without a flag that forbids waiting, this blocks until the copy above has finished.
  if (FAILED(context->Map(staging.Get(), 0, D3D11_MAP_READ, 0, &mapped))) return false;
  std::memcpy(values, mapped.pData, sizeof values);
  context->Unmap(staging.Get(), 0);
  return true;
}

// Scrambles the bits without loss: each step can be undone, so different inputs give different
// outputs. 0 stays 0.
std::uint32_t mix(std::uint32_t v) {
  v ^= v >> 16;
  v *= 0x7feb352du;
  v ^= v >> 15;
  v *= 0x846ca68bu;
  v ^= v >> 16;
  return v;
}

// What the program writes: for each group of 16 x 16 cells, the mean of its cells' two terms.
std::array<float, 2 * kResults> run_metric(const Picture& reference, const Picture& decoded,
                                           const float (&constants)[4]) {
  const float width = constants[0];
  const float height = constants[1];
  // The last two constants carry integers in the place of floats, so their bits are taken over
  // unconverted. Mixing one of them keeps two equal values from cancelling to 0.
  const std::uint32_t seed =
      std::bit_cast<std::uint32_t>(constants[2]) ^ mix(std::bit_cast<std::uint32_t>(constants[3]));
  std::array<float, 2 * kResults> results{};
  for (UINT row = 0; row < kRows; ++row) {
    for (UINT column = 0; column < kColumns; ++column) {
      const std::uint32_t cellHash = mix(row * kColumns + column);
      float colour = 0;
      float gradient = 0;
      for (std::uint32_t s = 0; s < 4; ++s) {
        // The seed, the cell and the sample number alone decide the position, so the same
        // constants repeat the same samples. s + 1 avoids mix(0), which is 0.
        const std::uint32_t h = mix(seed ^ cellHash ^ mix(s + 1));
        // Splits the cell into quarters, one for each sample: bit 0 of s picks the left or right
        // half, bit 1 the upper or lower. The hash places the sample inside its quarter; s = 3
        // with low bits of 32768 gives px = (1 + 0.5) / 2 = 0.75.
        const float px = (static_cast<float>(s & 1) + static_cast<float>(h & 65535) / 65536.0f) / 2;
        const float py = (static_cast<float>(s >> 1) + static_cast<float>(h >> 16) / 65536.0f) / 2;
        // For a width of 1920, column 10 with px = 0.75 gives 10.75 * 1920 / 256 = 80.625, so
        // pixel 80. The limit is needed because in float 255 + px can round up to 256, which would
        // be one pixel past the edge.
        const int x =
            std::min(static_cast<int>((static_cast<float>(column) + px) * width / kColumns),
                     static_cast<int>(width) - 1);
        const int y = std::min(static_cast<int>((static_cast<float>(row) + py) * height / kRows),
                               static_cast<int>(height) - 1);
        // The centre of the reference pixel as a fraction of the picture, so a decoded picture of
        // another size is sampled at the same relative place.
        const float u = (static_cast<float>(x) + 0.5f) / width;
        const float v = (static_cast<float>(y) + 0.5f) / height;
        const Rgb a = reference.load(x, y);
        const Rgb b = decoded.sample(u, v);
        const Rgb d = a - b;
        colour += (d.r * d.r + d.g * d.g + d.b * d.b) / 3;
        // Compares how brightness changes over one reference pixel, not brightness itself. A
        // decoded picture that is 0.1 brighter throughout adds 0.01 to the colour term and nothing
        // to the gradient term.
        const float dx =
            luma(reference.load(x + 1, y) - a) - luma(decoded.sample(u + 1 / width, v) - b);
        const float dy =
            luma(reference.load(x, y + 1) - a) - luma(decoded.sample(u, v + 1 / height) - b);
        gradient += (dx * dx + dy * dy) / 2;
      }
      // Groups are numbered row by row: row 20 and column 40 lie in group 1 * 16 + 2 = 18, whose
      // terms are results 36 and 37.
      const UINT group = (row / kGroupSide) * (kColumns / kGroupSide) + column / kGroupSide;
      // Divided by the 4 samples and the group's 256 cells, so that the sums end as means.
      results[2 * group] += colour / 4 / (kGroupSide * kGroupSide);
      results[2 * group + 1] += gradient / 4 / (kGroupSide * kGroupSide);
    }
  }
  return results;
}

void(WINAPI* wineDispatch)(ID3D11DeviceContext*, UINT, UINT, UINT);
void WINAPI dispatch(ID3D11DeviceContext* context, UINT x, UINT y, UINT z) {
  ComPtr<ID3D11ComputeShader> shader;
  context->CSGetShader(&shader, nullptr, nullptr);
  // Every other shader goes to Wine untouched. For the metric Wine's dispatch is never called: the
  // result is written below, or a violation is reported and the buffer stays as it was.
  if (!is_metric(shader.Get())) return wineDispatch(context, x, y, z);
  if (x != kColumns / kGroupSide || y != kRows / kGroupSide || z != 1)
    return report_violation("The reconstruction metric dispatched over another grid");

  ID3D11ShaderResourceView* views[2] = {};
  context->CSGetShaderResources(0, 2, views);
  ComPtr<ID3D11ShaderResourceView> reference, decoded;
  // The getter has already added a reference to each view. Attach takes it over without adding
  // another, so it is released on every way out.
  reference.Attach(views[0]);
  decoded.Attach(views[1]);
  ComPtr<ID3D11Buffer> parameters;
  context->CSGetConstantBuffers(0, 1, &parameters);
  ComPtr<ID3D11SamplerState> sampler;
  context->CSGetSamplers(0, 1, &sampler);
  ComPtr<ID3D11UnorderedAccessView> output;
  context->CSGetUnorderedAccessViews(0, 1, &output);

  Picture referencePicture, decodedPicture;
  float constants[4] = {};
  if (!read_picture(reference.Get(), referencePicture) ||
      !read_picture(decoded.Get(), decodedPicture) ||
      !read_constants(context, parameters.Get(), constants)) {
    return report_violation("The reconstruction metric without its pictures or parameters");
  }
  // run_metric takes the picture's size from the constants for its coordinates, so they must agree
  // with the reference. The decoded picture may have another size.
  if (constants[0] != static_cast<float>(referencePicture.width) ||
      constants[1] != static_cast<float>(referencePicture.height)) {
    return report_violation("The reconstruction metric told another size than its reference's");
  }
  D3D11_SAMPLER_DESC samplerDescription{};
  if (sampler) sampler->GetDesc(&samplerDescription);
  // Picture::sample models just this filtering and clamping; another sampler would give results
  // that a shader would not.
  if (!sampler || samplerDescription.Filter != D3D11_FILTER_MIN_MAG_LINEAR_MIP_POINT ||
      samplerDescription.AddressU != D3D11_TEXTURE_ADDRESS_CLAMP ||
      samplerDescription.AddressV != D3D11_TEXTURE_ADDRESS_CLAMP) {
    return report_violation("The reconstruction metric without a linear, clamping sampler");
  }
  D3D11_UNORDERED_ACCESS_VIEW_DESC outputDescription{};
  if (output) output->GetDesc(&outputDescription);
  ComPtr<ID3D11Resource> target;
  if (output) output->GetResource(&target);
  ComPtr<ID3D11Buffer> buffer;
  D3D11_BUFFER_DESC bufferDescription{};
  // The query fails for a texture, which leaves `buffer` null and is caught by the check below.
  if (target && SUCCEEDED(target.As(&buffer))) buffer->GetDesc(&bufferDescription);
  // The write below starts at byte 0 and fills 128 elements of 8 bytes, so the view must begin at
  // the first element and hold at least that many.
  if (!buffer || outputDescription.ViewDimension != D3D11_UAV_DIMENSION_BUFFER ||
      outputDescription.Buffer.FirstElement != 0 ||
      outputDescription.Buffer.NumElements < kResults ||
      (bufferDescription.MiscFlags & D3D11_RESOURCE_MISC_BUFFER_STRUCTURED) == 0 ||
      bufferDescription.StructureByteStride != 2 * sizeof(float)) {
    return report_violation("The reconstruction metric without its structured result buffer");
  }
  const auto results = run_metric(referencePicture, decodedPicture, constants);
  // Limits the write to these 1024 bytes; the rest of a larger buffer keeps its content.
  const D3D11_BOX box{0, 0, 0, sizeof results, 1, 1};
  context->UpdateSubresource(buffer.Get(), 0, &box, results.data(), 0, 0);
}

void install() { replace_import("D3DCompile", compile); }

const Facility facility(install);

}  // namespace

// Both Wine pointers are null until this runs. It has to come before the product creates the
// shader, or the marker would reach Wine as if it were bytecode.
void add_compute_metric(ID3D11Device* device, ID3D11DeviceContext* context) {
  replace_method(device, &ID3D11Device::CreateComputeShader, create_compute_shader,
                 wineCreateComputeShader);
  replace_method(context, &ID3D11DeviceContext::Dispatch, dispatch, wineDispatch);
}

}  // namespace stand_in
