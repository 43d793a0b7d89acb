/*
 * Turns a requested width and height into a display size of the same shape, or picks the listed
 * mode that comes closest to it. Shape is compared through aspect_error, and kAspectTolerance
 * decides whether two shapes count as equal. One group of functions computes a ModeSize, and
 * callers must check its valid flag; the other returns indices into the caller's span, which mean
 * nothing once that list is read again. ranked_candidates filters with drop_unfit_modes and then
 * sorts with mode_closer_to_request, while nearest_listed_mode measures the list against the
 * result of fitted_size. No state is kept between calls.
 */
#include "display/fit_sizes.h"

#include <algorithm>
#include <cmath>
#include <tuple>

#include "protocol/display_fit_request.h"

namespace pelmar {
namespace {

constexpr std::int32_t kMinWidth = 960;
constexpr std::int32_t kMinHeight = 600;
constexpr std::int32_t kMaxWidth = 4096;
constexpr std::int32_t kMaxHeight = 3200;

// Rounds to the nearest even number by rounding the half and doubling it: 1706.67 gives
// lround(853.33) = 853, so 1706, and 1279 gives lround(639.5) = 640, so 1280.
std::int32_t even_round(double value) {
  return 2 * static_cast<std::int32_t>(std::lround(value / 2));
}

}  // namespace

// The lower bound on height also keeps the later divisions by it away from zero, and since width
// is greater, it needs no lower bound of its own.
bool landscape_request(std::int32_t width, std::int32_t height) {
  return height < width && height >= kSmallestRequest && width <= kLargestRequest &&
         height <= kLargestRequest;
}

bool in_window(std::int32_t width, std::int32_t height) {
  return width >= kMinWidth && width <= kMaxWidth && height >= kMinHeight && height <= kMaxHeight;
}

// The logarithm makes the error symmetric: a shape too wide by some factor scores the same as one
// too narrow by that factor. 1366x768 against 16:9 gives about 0.0005, below kAspectTolerance, so
// it counts as the same shape; 1920x1080 against 1.6 gives about 0.105.
double aspect_error(double width, double height, double aspect) {
  return std::abs(std::log((width / height) / aspect));
}

ModeSize fitted_size(std::int32_t w, std::int32_t h, const ModeSize& base,
                     std::string_view uiScale) {
  // An empty uiScale is accepted, but an unknown word is refused. The default ModeSize returned
  // here has valid == false.
  if (!(h < w && h >= kSmallestRequest && w <= kLargestRequest && h <= kLargestRequest) ||
      base.width < kMinWidth || base.height < kMinHeight || base.frequency < 30 ||
      base.bitsPerPixel != 32 || base.orientation != 0 ||
      !(uiScale.empty() || is_ui_scale_word(uiScale))) {
    return {};
  }
  // Both caps are even, because an odd base side is rounded down and the window's limits are even
  // already. A base of 1367 therefore gives a cap of 1366.
  const std::int32_t cap = base.width < kMaxWidth ? even_down(base.width) : kMaxWidth;
  const std::int32_t capH = base.height < kMaxHeight ? even_down(base.height) : kMaxHeight;
  const double aspect = static_cast<double>(w) / h;
  std::int32_t width = cap;
  std::int32_t height = even_round(cap / aspect);
  // Full width is tried first, and height becomes the limit when that is too tall. For 1600x1200
  // in a 1920x1080 base, width 1920 would need height 1440, so height drops to 1080 and width
  // becomes 1440.
  if (height > capH) {
    height = capH;
    width = even_round(capH * aspect);
  }
  const auto fits = [&](std::int32_t x, std::int32_t y) {
    return x >= kMinWidth && y >= kMinHeight && x <= cap && y <= capH && y < x;
  };
  // Shrinking to the caps can push a side below the minimum, and then there is no fitted size at
  // all.
  if (!fits(width, height)) return {};
  if (aspect_error(width, height, aspect) >= kAspectTolerance) {
    std::optional<std::pair<std::int32_t, std::int32_t>> best;
    double bestError = 0;
    for (const std::int32_t dw : {-2, 0, 2}) {
      for (const std::int32_t dh : {-2, 0, 2}) {
        const std::int32_t x = width + dw;
        const std::int32_t y = height + dh;
        const double error = aspect_error(x, y, aspect);
        if (!fits(x, y) || error >= kAspectTolerance) continue;
        const auto cost = [&](const std::pair<std::int32_t, std::int32_t>& nudge) {
          return std::abs(nudge.first - width) + std::abs(nudge.second - height);
        };
        const std::pair nudge{x, y};
        if (!best || cost(nudge) < cost(*best) ||
            (cost(nudge) == cost(*best) && error < bestError)) {
          best = nudge;
          bestError = error;
        }
      }
    }
    if (!best) return {};
    std::tie(width, height) = *best;
  }
  return {width, height, base.frequency, base.bitsPerPixel, base.orientation, true};
}

// Keeps the base's width and lets the height go above the base's. A 1600x1000 request on a
// 1920x1080 base gives 1920x1200.
ModeSize fit_display_size(std::int32_t w, std::int32_t h, const ModeSize& base) {
  if (!landscape_request(w, h) || base.width < kMinWidth || base.height < kMinHeight ||
      base.frequency < 60) {
    return {};
  }
  const std::int32_t width = std::min(even_down(base.width), kMaxWidth);
  const std::int32_t height = even_round(static_cast<double>(h) * width / w);
  const double aspect = static_cast<double>(w) / h;
  // The new shape must beat the base's by more than 0.001, so a base that already has about the
  // right shape yields no size and causes no pointless change.
  if (height < kMinHeight || height > kMaxHeight || height >= width ||
      !(aspect_error(width, height, aspect) <
        aspect_error(base.width, base.height, aspect) - 0.001)) {
    return {};
  }
  return {width, height, base.frequency, base.bitsPerPixel, base.orientation, true};
}

ModeSize fit_display_scale(std::int32_t w, std::int32_t h) {
  if (!landscape_request(w, h)) return {};
  // lo is the smallest factor that lifts both sides to their minimum, and hi the largest that
  // keeps both within their maximum. An extreme shape can leave no factor between them: 8192x1000
  // needs at least 0.6 for its height but at most 0.5 for its width.
  const double lo =
      std::max(static_cast<double>(kMinHeight) / h, static_cast<double>(kMinWidth) / w);
  const double hi =
      std::min(static_cast<double>(kMaxHeight) / h, static_cast<double>(kMaxWidth) / w);
  if (lo > hi) return {};
  // Takes the factor closest to 1 within lo to hi, so a request already inside the window is not
  // scaled. 800x500 has lo = 1.2 and becomes 960x600; 5120x2880 has hi = 0.8 and becomes
  // 4096x2304.
  const double scale = hi < 1 ? hi : lo > 1 ? lo : 1;
  const std::int32_t width = even_round(scale * w);
  const std::int32_t height = even_round(scale * h);
  if (height >= width ||
      aspect_error(width, height, static_cast<double>(w) / h) >= kAspectTolerance)
    return {};
  return {width, height, 60, 32, 0, true};
}

// Uses fitted_size as the ideal and looks for the listed mode nearest to it in width. Candidates
// may not exceed the base in either direction and must share its colour depth, orientation and
// exact frequency, so switching to one changes nothing but the size.
std::optional<std::size_t> nearest_listed_mode(std::span<const ModeSize> modes, std::int32_t w,
                                               std::int32_t h, const ModeSize& base,
                                               std::string_view uiScale) {
  const ModeSize fitted = fitted_size(w, h, base, uiScale);
  if (!fitted.valid) return std::nullopt;
  const double aspect = static_cast<double>(w) / h;
  std::optional<std::size_t> best;
  double bestT = 0;
  double bestError = 0;
  for (std::size_t i = 0; i < modes.size(); ++i) {
    const ModeSize& m = modes[i];
    const double error = aspect_error(m.width, m.height, aspect);
    if (m.width < kMinWidth || m.height < kMinHeight || m.width > base.width ||
        m.height > base.height || m.width > kMaxWidth || m.height > kMaxHeight ||
        m.height >= m.width || m.bitsPerPixel != base.bitsPerPixel ||
        m.orientation != base.orientation || m.frequency != base.frequency ||
        error >= kAspectTolerance) {
      continue;
    }
    // Distance is a ratio, not a pixel count. With a fitted width of 1440, a listed 1400 scores
    // about 0.028 and 1280 about 0.118, so 1400 wins. Scores within 0.0001 of each other count as
    // equal, and the better shape decides.
    const double t = std::abs(std::log(static_cast<double>(m.width) / fitted.width));
    if (!best || t < bestT - 0.0001 || (std::abs(t - bestT) <= 0.0001 && error < bestError)) {
      best = i;
      bestT = t;
      bestError = error;
    }
  }
  return best;
}

std::optional<std::size_t> best_listed_mode(std::span<const ModeSize> modes, std::int32_t w,
                                            std::int32_t h, const ModeSize& current) {
  if (!landscape_request(w, h)) return std::nullopt;
  const double aspect = static_cast<double>(w) / h;
  const double currentError = aspect_error(current.width, current.height, aspect);
  // A current mode that already has the request's shape needs no replacement, so nullopt here
  // means "stay", just as it does when no mode helps.
  if (currentError < kAspectTolerance) return std::nullopt;
  std::optional<std::size_t> smaller;
  std::optional<std::size_t> other;
  for (std::size_t i = 0; i < modes.size(); ++i) {
    const ModeSize& m = modes[i];
    if (m.width < kMinWidth || m.height < kMinHeight || m.width > kMaxWidth ||
        m.height > kMaxHeight || m.height >= m.width || m.bitsPerPixel != current.bitsPerPixel ||
        m.orientation != current.orientation || m.frequency < 60) {
      continue;
    }
    const double error = aspect_error(m.width, m.height, aspect);
    // Modes that lose pixels in either direction compete separately from those at least as large
    // as the current one. A smaller mode must have the right shape to be considered at all; among
    // these the largest area wins, then the higher frequency.
    if (m.width < current.width || m.height < current.height) {
      if (error >= kAspectTolerance) continue;
      if (!smaller) {
        smaller = i;
        continue;
      }
      const ModeSize& s = modes[*smaller];
      const std::int64_t area = std::int64_t{m.width} * m.height;
      const std::int64_t bestArea = std::int64_t{s.width} * s.height;
      if (area > bestArea || (area == bestArea && m.frequency > s.frequency)) smaller = i;
      continue;
    }
    if (!other) {
      other = i;
      continue;
    }
    const ModeSize& o = modes[*other];
    const double bestError = aspect_error(o.width, o.height, aspect);
    // Among the modes that are not smaller, one with the right shape displaces one without it,
    // whatever their frequencies. Between two of the same kind, the closer shape wins by more than
    // 0.001; within that band frequency decides, then area.
    const bool newFits = error < kAspectTolerance;
    const bool bestFits = bestError < kAspectTolerance;
    if (newFits == bestFits) {
      if (error < bestError - 0.001 ||
          (std::abs(error - bestError) <= 0.001 &&
           (m.frequency > o.frequency ||
            (m.frequency == o.frequency &&
             std::int64_t{m.width} * m.height > std::int64_t{o.width} * o.height)))) {
        other = i;
      }
    } else if (newFits) {
      other = i;
    }
  }
  const auto errorOf = [&](std::size_t i) {
    return aspect_error(modes[i].width, modes[i].height, aspect);
  };
  // The order of these returns is the preference: the right shape without losing pixels, then the
  // right shape at a smaller size, then a larger mode whose shape merely improves on the current
  // one. For 1600x1200 on a 1920x1080 display, a listed 1920x1440 therefore beats 1440x1080.
  if (other && errorOf(*other) < kAspectTolerance) return other;
  if (smaller) return smaller;
  if (other && errorOf(*other) < currentError - 0.001) return other;
  return std::nullopt;
}

std::vector<std::size_t> drop_unfit_modes(std::span<const ModeSize> modes, const ModeSize& base,
                                          std::int32_t fittedHeight, std::int32_t w, std::int32_t h,
                                          bool anyFrequency) {
  const double aspect = static_cast<double>(w) / h;
  std::vector<std::size_t> kept;
  for (std::size_t i = 0; i < modes.size(); ++i) {
    const ModeSize& m = modes[i];
    const bool frequencyFits = m.frequency == base.frequency || (anyFrequency && m.frequency >= 60);
    // Height must be strictly above fittedHeight, so a mode that only equals the fitted size is
    // dropped: with 1080, a listed 1440x1080 goes and 1600x1200 stays.
    if (m.width >= kMinWidth && m.width <= kMaxWidth && m.height > fittedHeight &&
        m.height <= kMaxHeight && m.bitsPerPixel == base.bitsPerPixel &&
        m.orientation == base.orientation && frequencyFits &&
        aspect_error(m.width, m.height, aspect) < kAspectTolerance) {
      kept.push_back(i);
    }
  }
  return kept;
}

bool mode_closer_to_request(const ModeSize& a, const ModeSize& b, const ModeSize& base,
                            std::int32_t w, std::int32_t h) {
  // Tuples compare from left to right, so a later part matters only when all earlier ones tie. The
  // frequency is negated so that the higher one sorts first: at equal size with a 60 Hz base, 60
  // comes before 144, and 144 before 120.
  const auto key = [&](const ModeSize& m) {
    return std::tuple(std::abs(m.height - h), std::abs(m.width - w),
                      m.frequency == base.frequency ? 0 : 1, -m.frequency);
  };
  return key(a) < key(b);
}

std::vector<std::size_t> ranked_candidates(std::span<const ModeSize> modes, const ModeSize& base,
                                           std::int32_t fittedHeight, std::int32_t w,
                                           std::int32_t h, bool anyFrequency) {
  std::vector<std::size_t> kept = drop_unfit_modes(modes, base, fittedHeight, w, h, anyFrequency);
  // Sorts the indices and leaves the modes where they are. The stable sort keeps modes with equal
  // keys in listed order, so the same list gives the same ranking.
  std::ranges::stable_sort(kept, [&](std::size_t left, std::size_t right) {
    return mode_closer_to_request(modes[left], modes[right], base, w, h);
  });
  return kept;
}

std::optional<std::size_t> larger_listed_mode(std::span<const ModeSize> modes,
                                              const ModeSize& current, std::int32_t fitWidth,
                                              std::int32_t fitHeight) {
  // These checks keep both divisors below positive.
  if (fitWidth <= 0 || fitHeight <= 0 || current.height <= 0) return std::nullopt;
  const double fitAspect = static_cast<double>(fitWidth) / fitHeight;
  const double currentAspect = static_cast<double>(current.width) / current.height;
  std::optional<std::size_t> best;
  // Exactly the fit's size, then its shape, then the lower, then the narrower, then the earlier.
  const auto rank = [&](const ModeSize& m) {
    const bool exact = m.width == fitWidth && m.height == fitHeight;
    const bool shaped = aspect_error(m.width, m.height, fitAspect) < kAspectTolerance;
    // false sorts before true, which is why the matches are negated. For a 1600x1200 fit, a listed
    // 1600x1200 comes before 1920x1440, which comes before 2560x1440.
    return std::tuple(!exact, !shaped, m.height, m.width);
  };
  for (std::size_t index = 0; index < modes.size(); ++index) {
    const ModeSize& m = modes[index];
    if (m.height <= current.height || m.height < fitHeight || m.height > kMaxHeight ||
        m.width < 1 || m.width > kMaxWidth || m.frequency != current.frequency ||
        m.bitsPerPixel != current.bitsPerPixel || m.orientation != current.orientation) {
      continue;
    }
    // A mode may have either the fit's shape or the current one; rank then puts the fit's shape
    // first. The strict comparison below keeps the earlier of two equal modes.
    if (aspect_error(m.width, m.height, fitAspect) >= kAspectTolerance &&
        aspect_error(m.width, m.height, currentAspect) >= kAspectTolerance) {
      continue;
    }
    if (!best || rank(m) < rank(modes[*best])) best = index;
  }
  return best;
}

}  // namespace pelmar
