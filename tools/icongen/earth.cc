#include "icongen/earth.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>

#include "doorkit/colours.h"

namespace icn {

namespace {

// EGA palette slots: the same sixteen colours in the same order as the PC's
// text colours.
using doorkit::kBlack;
using doorkit::kBlue;
using doorkit::kBrown;
using doorkit::kCyan;
using doorkit::kDarkGrey;
using doorkit::kGreen;
using doorkit::kLightBlue;
using doorkit::kLightCyan;
using doorkit::kLightGreen;
using doorkit::kLightGrey;
using doorkit::kWhite;
using doorkit::kYellow;

constexpr double kPi = 3.14159265358979323846;

// A 640x350 RIPscrip screen fills a 4:3 display, so a pixel is this much
// taller than it is wide. Everything round is drawn in square units (one
// pixel width) and squeezed vertically by this factor.
constexpr double kPixelAspect = (3.0 / 350.0) / (4.0 / 640.0);

struct Vec3 {
  double x, y, z;
};

Vec3 operator+(Vec3 a, Vec3 b) { return {a.x + b.x, a.y + b.y, a.z + b.z}; }
Vec3 operator*(Vec3 a, double k) { return {a.x * k, a.y * k, a.z * k}; }
double dot(Vec3 a, Vec3 b) { return a.x * b.x + a.y * b.y + a.z * b.z; }
Vec3 normalized(Vec3 a) { return a * (1.0 / std::sqrt(dot(a, a))); }

Vec3 rotate_z(Vec3 p, double a) {
  return {p.x * std::cos(a) - p.y * std::sin(a), p.x * std::sin(a) + p.y * std::cos(a), p.z};
}
Vec3 rotate_y(Vec3 p, double a) {
  return {p.x * std::cos(a) + p.z * std::sin(a), p.y, -p.x * std::sin(a) + p.z * std::cos(a)};
}

// Integer lattice hash -> [0, 1). Any well-mixed hash does; this one is a
// plain multiply-xorshift so the picture never depends on a library's RNG.
double lattice(int32_t x, int32_t y, int32_t z, uint32_t seed) {
  uint32_t h = seed;
  h ^= static_cast<uint32_t>(x) * 0x8DA6B343u;
  h ^= static_cast<uint32_t>(y) * 0xD8163841u;
  h ^= static_cast<uint32_t>(z) * 0xCB1AB31Fu;
  h ^= h >> 15;
  h *= 0x2C1B3C6Du;
  h ^= h >> 12;
  h *= 0x297A2D39u;
  h ^= h >> 15;
  return static_cast<double>(h >> 8) / static_cast<double>(1u << 24);
}

double smooth(double t) { return t * t * (3.0 - 2.0 * t); }

// Trilinear value noise in [0, 1).
double value_noise(Vec3 p, uint32_t seed) {
  const double fx = std::floor(p.x), fy = std::floor(p.y), fz = std::floor(p.z);
  const auto ix = static_cast<int32_t>(fx), iy = static_cast<int32_t>(fy),
             iz = static_cast<int32_t>(fz);
  const double tx = smooth(p.x - fx), ty = smooth(p.y - fy), tz = smooth(p.z - fz);
  double c[2][2][2];
  for (int dz = 0; dz < 2; ++dz)
    for (int dy = 0; dy < 2; ++dy)
      for (int dx = 0; dx < 2; ++dx) c[dz][dy][dx] = lattice(ix + dx, iy + dy, iz + dz, seed);
  auto lerp = [](double a, double b, double t) { return a + (b - a) * t; };
  const double y0 = lerp(lerp(c[0][0][0], c[0][0][1], tx), lerp(c[0][1][0], c[0][1][1], tx), ty);
  const double y1 = lerp(lerp(c[1][0][0], c[1][0][1], tx), lerp(c[1][1][0], c[1][1][1], tx), ty);
  return lerp(y0, y1, tz);
}

// Fractal sum of octaves, roughly in [0, 1).
double fbm(Vec3 p, int octaves, uint32_t seed) {
  double sum = 0, amp = 0.5, norm = 0;
  for (int i = 0; i < octaves; ++i) {
    sum += amp * value_noise(p, seed + static_cast<uint32_t>(i) * 101u);
    norm += amp;
    amp *= 0.5;
    p = p * 2.03 + Vec3{1.7, 9.2, 3.4};
  }
  return sum / norm;
}

// 4x4 ordered dither: lets 16 fixed colours show smooth shading.
constexpr std::array<std::array<int, 4>, 4> kBayer = {{
    {0, 8, 2, 10},
    {12, 4, 14, 6},
    {3, 11, 1, 9},
    {15, 7, 13, 5},
}};

double dither_threshold(int x, int y) { return (kBayer[y & 3][x & 3] + 0.5) / 16.0; }

// Picks a colour from a dark-to-light ramp for a brightness in [0, 1].
template <size_t N>
uint8_t shade(const std::array<uint8_t, N>& ramp, double brightness, int x, int y) {
  const double pos = std::clamp(brightness, 0.0, 1.0) * static_cast<double>(N - 1);
  const auto lo = static_cast<size_t>(pos);
  if (lo + 1 >= N) return ramp[N - 1];
  return (pos - static_cast<double>(lo)) > dither_threshold(x, y) ? ramp[lo + 1] : ramp[lo];
}

constexpr std::array<uint8_t, 4> kDeepSea = {kBlack, kBlue, kBlue, kLightBlue};
constexpr std::array<uint8_t, 4> kShallowSea = {kBlack, kBlue, kCyan, kLightCyan};
constexpr std::array<uint8_t, 4> kGrass = {kBlack, kGreen, kGreen, kLightGreen};
constexpr std::array<uint8_t, 4> kDesert = {kBlack, kBrown, kBrown, kYellow};
constexpr std::array<uint8_t, 4> kRock = {kBlack, kDarkGrey, kBrown, kLightGrey};
constexpr std::array<uint8_t, 4> kIce = {kBlack, kDarkGrey, kLightGrey, kWhite};

const Vec3 kLight = normalized({-0.55, 0.5, 0.68});

// Surface colour at a point of the unit sphere (planet coordinates: y is
// the pole axis), lit with the given brightness.
uint8_t surface_colour(Vec3 p, double light, int x, int y) {
  const double lat = std::asin(std::clamp(p.y, -1.0, 1.0));
  const double land = fbm(p * 1.6, 6, 17);
  const double detail = fbm(p * 5.0, 4, 91);
  // Stretched along the pole axis' normal plane, so clouds form bands.
  const Vec3 c = rotate_y(p, 0.8);
  const double clouds = fbm({c.x * 2.4, c.y * 5.5, c.z * 2.4}, 5, 333);
  const double polar = std::abs(lat) + (detail - 0.5) * 0.35;

  if (clouds > 0.66) return shade(kIce, light * 0.95, x, y);
  if (polar > 1.18) return shade(kIce, light, x, y);

  const double coast = 0.53;
  if (land < coast) {
    const bool shallow = land > coast - 0.02;
    // The sun's mirror image on the water.
    const double glint = std::pow(std::max(0.0, light), 40.0);
    if (!shallow && glint > 0.8) return kLightCyan;
    return shade(shallow ? kShallowSea : kDeepSea, light, x, y);
  }
  const double height = (land - coast) * 4.0 + (detail - 0.5) * 0.6;
  if (height > 0.75) return shade(kRock, light, x, y);
  // Deserts gather in the dry belts either side of the tropics.
  const double dry = 1.0 - std::abs(std::abs(lat) - 0.42) * 3.2 + (detail - 0.5) * 0.9;
  if (dry > 0.55) return shade(kDesert, light, x, y);
  return shade(kGrass, light, x, y);
}

struct Scene {
  double cx = kEarthWidth / 2.0 - 0.5;
  double cy = kEarthHeight / 2.0 - 0.5;
  // Ball radius in square units: as tall as the picture allows.
  double radius = (kEarthHeight / 2.0 - 1.5) * kPixelAspect;
  // Orbit: an ellipse seen slightly from above, tilted in the picture.
  double orbit_a = 134.0;
  double orbit_b = 20.0;
  double orbit_tilt = -10.0 * kPi / 180.0;
  double moon_t = 0.3 * kPi;  // where the moon stands on its orbit
  double moon_r = 9.0;
};

// Square-unit coordinates of a pixel centre relative to the picture centre.
void to_square(const Scene& s, int x, int y, double& u, double& v) {
  u = x - s.cx;
  v = (y - s.cy) * kPixelAspect;
}

Vec3 orbit_point(const Scene& s, double t) {
  const double px = s.orbit_a * std::cos(t), py = s.orbit_b * std::sin(t);
  // Positive sin(t) is the near half of the orbit, in front of the ball.
  return {px * std::cos(s.orbit_tilt) - py * std::sin(s.orbit_tilt),
          px * std::sin(s.orbit_tilt) + py * std::cos(s.orbit_tilt), std::sin(t)};
}

}  // namespace

IndexedImage draw_earth() {
  const Scene s;
  IndexedImage img;
  img.w = kEarthWidth;
  img.h = kEarthHeight;
  img.pixels.assign(static_cast<size_t>(img.w) * static_cast<size_t>(img.h), kBlack);
  auto at = [&](int x, int y) -> uint8_t& {
    return img.pixels[static_cast<size_t>(y) * static_cast<size_t>(img.w) + static_cast<size_t>(x)];
  };
  // A few stars, kept clear of the ball.
  for (int i = 0; i < 40; ++i) {
    const int x = static_cast<int>(lattice(i, 1, 0, 7) * img.w);
    const int y = static_cast<int>(lattice(i, 2, 0, 7) * img.h);
    double u, v;
    to_square(s, x, y, u, v);
    if (u * u + v * v < (s.radius + 6) * (s.radius + 6)) continue;
    const double b = lattice(i, 3, 0, 7);
    at(x, y) = b > 0.7 ? kWhite : (b > 0.35 ? kLightGrey : kDarkGrey);
  }

  // Back half of the orbit first, so the ball covers it.
  auto draw_orbit = [&](bool front) {
    for (int i = 0; i < 4000; ++i) {
      const double t = 2.0 * kPi * i / 4000.0;
      const Vec3 p = orbit_point(s, t);
      if ((p.z > 0) != front) continue;
      const int x = static_cast<int>(std::lround(s.cx + p.x));
      const int y = static_cast<int>(std::lround(s.cy + p.y / kPixelAspect));
      if (x < 0 || x >= img.w || y < 0 || y >= img.h) continue;
      // Brighter where it swings toward the viewer.
      at(x, y) = front ? (p.z > 0.5 ? kLightCyan : kCyan) : (p.z < -0.5 ? kBlue : kCyan);
    }
  };
  draw_orbit(false);

  // The ball: axis tipped toward the light, turned to show a broad ocean
  // with land on both sides.
  const double axial_tilt = 23.0 * kPi / 180.0;
  const double spin = 2.1;
  for (int y = 0; y < img.h; ++y) {
    for (int x = 0; x < img.w; ++x) {
      double u, v;
      to_square(s, x, y, u, v);
      const double r2 = (u * u + v * v) / (s.radius * s.radius);
      if (r2 > 1.0) {
        // Thin haze on the lit limb.
        if (r2 < 1.045 && dot(normalized({u, -v, 0.0}), kLight) > 0.2) at(x, y) = kBlue;
        continue;
      }
      const Vec3 n{u / s.radius, -v / s.radius, std::sqrt(1.0 - r2)};
      const double lambert = std::max(0.0, dot(n, kLight));
      // A little light reaches the night side so its oceans still read.
      const double light = 0.08 + 0.92 * lambert;
      const Vec3 planet = rotate_y(rotate_z(n, axial_tilt), spin);
      at(x, y) = surface_colour(planet, light, x, y);
    }
  }

  draw_orbit(true);

  // The moon rides the near half of the orbit.
  const Vec3 m = orbit_point(s, s.moon_t);
  for (int y = 0; y < img.h; ++y) {
    for (int x = 0; x < img.w; ++x) {
      double u, v;
      to_square(s, x, y, u, v);
      const double du = (u - m.x) / s.moon_r, dv = (v - m.y) / s.moon_r;
      const double r2 = du * du + dv * dv;
      if (r2 > 1.0) continue;
      const Vec3 n{du, -dv, std::sqrt(1.0 - r2)};
      const double crater = fbm(n * 3.0, 3, 55);
      const double light = 0.1 + 0.9 * std::max(0.0, dot(n, kLight)) - (crater > 0.6 ? 0.25 : 0);
      at(x, y) = shade(kIce, light, x, y);
    }
  }
  return img;
}

}  // namespace icn
