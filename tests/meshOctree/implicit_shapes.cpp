/*
 * Builds a sphere, a box and a torus as closures over fixed dimensions and a rotated placement,
 * decides which octree cells to subdivide, and judges the meshes that result. A Refinement answers
 * subdivision queries from cell position alone, so the traverser that drives the meshing and the
 * later checks see the same tree without sharing a stored one. ShapeTraverserBase feeds the octree
 * from a Shape and a Refinement, both held by reference. expectGoodMesh then takes the finished
 * triangles through topology, orientation and distance checks; the topology check comes first
 * because the later ones index vertices without range tests.
 */
#include "tests/meshOctree/implicit_shapes.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <random>
#include <set>
#include <sstream>
#include <unordered_map>

#include <gtest/gtest.h>

namespace mesh_octree_test {

namespace {

constexpr double kPi = 3.14159265358979323846;

Vec3 add(const Vec3& a, const Vec3& b) { return {a[0] + b[0], a[1] + b[1], a[2] + b[2]}; }
Vec3 sub(const Vec3& a, const Vec3& b) { return {a[0] - b[0], a[1] - b[1], a[2] - b[2]}; }
Vec3 scale(const Vec3& a, double s) { return {a[0] * s, a[1] * s, a[2] * s}; }
double dot(const Vec3& a, const Vec3& b) { return a[0] * b[0] + a[1] * b[1] + a[2] * b[2]; }
Vec3 cross(const Vec3& a, const Vec3& b) {
  return {a[1] * b[2] - a[2] * b[1], a[2] * b[0] - a[0] * b[2], a[0] * b[1] - a[1] * b[0]};
}
double norm(const Vec3& a) { return std::sqrt(dot(a, a)); }

// A rigid placement: world = rotation * local + offset, the rotation turned against every axis.
struct Placement {
  std::array<Vec3, 3> rows;
  Vec3 offset;

  // Builds the matrix by Rodrigues' formula, which needs a unit axis; hence the division by the
  // norm, and the axis must not be zero. The shift is relative to the root cube's centre, not the
  // origin.
  Placement(const Vec3& axis, double angle, const Vec3& shift) {
    const Vec3 k = scale(axis, 1.0 / norm(axis));
    const double c = std::cos(angle);
    const double s = std::sin(angle);
    rows[0] = {c + k[0] * k[0] * (1 - c), k[0] * k[1] * (1 - c) - k[2] * s,
               k[0] * k[2] * (1 - c) + k[1] * s};
    rows[1] = {k[1] * k[0] * (1 - c) + k[2] * s, c + k[1] * k[1] * (1 - c),
               k[1] * k[2] * (1 - c) - k[0] * s};
    rows[2] = {k[2] * k[0] * (1 - c) - k[1] * s, k[2] * k[1] * (1 - c) + k[0] * s,
               c + k[2] * k[2] * (1 - c)};
    offset = add(kRootCenter, shift);
  }
  Vec3 toWorld(const Vec3& local) const {
    return add({dot(rows[0], local), dot(rows[1], local), dot(rows[2], local)}, offset);
  }
  // Multiplies by the transpose, which is the inverse of a rotation, so lengths survive and a
  // distance measured in local coordinates holds in world coordinates too.
  Vec3 toLocal(const Vec3& world) const {
    const Vec3 d = sub(world, offset);
    return {rows[0][0] * d[0] + rows[1][0] * d[1] + rows[2][0] * d[2],
            rows[0][1] * d[0] + rows[1][1] * d[1] + rows[2][1] * d[2],
            rows[0][2] * d[0] + rows[1][2] * d[1] + rows[2][2] * d[2]};
  }
};

// Scrambles the bits so that neighbouring inputs, such as adjacent cell indices, give unrelated
// outputs. The unsigned arithmetic wraps on overflow by definition.
std::uint64_t mix(std::uint64_t v) {
  v += 0x9e3779b97f4a7c15ULL;
  v = (v ^ (v >> 30)) * 0xbf58476d1ce4e5b9ULL;
  v = (v ^ (v >> 27)) * 0x94d049bb133111ebULL;
  return v ^ (v >> 31);
}

}  // namespace

Shape sphere() {
  const double radius = 0.35;
  const Placement placement({1, 2, 3}, 0.6, {0.07, -0.05, 0.04});
  Shape shape;
  shape.name = "sphere";
  // Captures by value, so the closures stay valid after this function returns and the Shape is
  // copied.
  shape.distance = [=](const Vec3& p) { return norm(placement.toLocal(p)) - radius; };
  shape.sample = [=](int count, std::uint32_t seed) {
    std::mt19937 random(seed);
    std::normal_distribution<double> normal;
    std::vector<Vec3> points;
    while (static_cast<int>(points.size()) < count) {
      // Three independent normal deviates have no preferred direction, so scaling them to the
      // radius spreads points evenly over the sphere. Scaled uniform coordinates would crowd
      // towards the cube's corners.
      const Vec3 d = {normal(random), normal(random), normal(random)};
      // A near-zero vector has no usable direction and would make the division below blow up; the
      // loop draws again instead.
      if (norm(d) < 1e-9) continue;
      points.push_back(placement.toWorld(scale(d, radius / norm(d))));
    }
    return points;
  };
  shape.eulerCharacteristic = 2;
  shape.volume = 4.0 / 3.0 * kPi * radius * radius * radius;
  return shape;
}

Shape box() {
  const Vec3 half = {0.3, 0.22, 0.26};
  const Placement placement({-2, 1, 1.5}, 0.7, {-0.04, 0.06, 0.05});
  Shape shape;
  shape.name = "box";
  shape.distance = [=](const Vec3& p) {
    const Vec3 local = placement.toLocal(p);
    Vec3 q;
    // Per axis, how far the point lies beyond the face pair; negative means between the two faces.
    for (int a = 0; a < 3; ++a) q[a] = std::abs(local[a]) - half[a];
    const Vec3 outside = {std::max(q[0], 0.0), std::max(q[1], 0.0), std::max(q[2], 0.0)};
    // The first term acts outside, the second inside. Local (0.5, 0, 0) gives q = (0.2, -0.22,
    // -0.26) and distance 0.2; the centre gives q = (-0.3, -0.22, -0.26) and distance -0.22, the
    // nearest face.
    return norm(outside) + std::min(std::max({q[0], q[1], q[2]}), 0.0);
  };
  shape.sample = [=](int count, std::uint32_t seed) {
    std::mt19937 random(seed);
    std::uniform_real_distribution<double> unit(-1.0, 1.0);
    // Quarter face areas for the faces across x, y and z. The distribution normalises its weights,
    // so the common factor does not matter, and larger faces get proportionally more points.
    const double areas[3] = {half[1] * half[2], half[0] * half[2], half[0] * half[1]};
    std::discrete_distribution<int> axisOf({areas[0], areas[1], areas[2]});
    std::vector<Vec3> points;
    for (int i = 0; i < count; ++i) {
      const int axis = axisOf(random);
      Vec3 local = {unit(random) * half[0], unit(random) * half[1], unit(random) * half[2]};
      // Pushes the chosen coordinate onto one of its two faces with equal chance, overwriting the
      // value drawn for it; the other two stay uniform over the face.
      local[axis] = unit(random) < 0 ? -half[axis] : half[axis];
      points.push_back(placement.toWorld(local));
    }
    return points;
  };
  shape.eulerCharacteristic = 2;
  shape.volume = 8 * half[0] * half[1] * half[2];
  return shape;
}

Shape torus() {
  const double major = 0.32;
  const double minor = 0.12;
  const Placement placement({0.5, -1, 2}, 0.9, {0.05, 0.03, -0.06});
  Shape shape;
  shape.name = "torus";
  shape.distance = [=](const Vec3& p) {
    const Vec3 local = placement.toLocal(p);
    // Signed distance, in the plane across the local y axis, from the tube's centre circle. At the
    // torus centre it is -0.32, which gives a final distance of 0.32 - 0.12 = 0.2: the hole counts
    // as outside.
    const double ring = std::hypot(local[0], local[2]) - major;
    return std::hypot(ring, local[1]) - minor;
  };
  shape.sample = [=](int count, std::uint32_t seed) {
    std::mt19937 random(seed);
    std::uniform_real_distribution<double> angle(0.0, 2 * kPi);
    std::uniform_real_distribution<double> unit(0.0, 1.0);
    std::vector<Vec3> points;
    // Rejection sampling: a draw is kept with probability ring / (major + minor). The outer rim (v
    // = 0) is kept every time, the inner rim (v = pi) with 0.2 / 0.44, about 45 %; without this
    // the inner side would be sampled too densely.
    while (static_cast<int>(points.size()) < count) {
      const double u = angle(random);
      const double v = angle(random);
      // Area element grows with the distance from the axis.
      if (unit(random) * (major + minor) > major + minor * std::cos(v)) continue;
      const double ring = major + minor * std::cos(v);
      points.push_back(
          placement.toWorld({ring * std::cos(u), minor * std::sin(v), ring * std::sin(u)}));
    }
    return points;
  };
  // One handle lowers the characteristic from the sphere's 2 to 0.
  shape.eulerCharacteristic = 0;
  shape.volume = 2 * kPi * kPi * major * minor * minor;
  return shape;
}

const char* treeKindName(TreeKind kind) {
  switch (kind) {
    case TreeKind::kUniform:
      return "uniform";
    case TreeKind::kSurface:
      return "surface";
    default:
      return "mixed";
  }
}

// The predicate keeps its own copy of the distance function, so the Shape may go away, but it
// captures `this`. A copied Refinement would carry a predicate still pointing at the source
// object, which is why copying is deleted.
Refinement::Refinement(const Shape& shape, TreeKind kind, int maxDepth, std::uint64_t seed)
    : rootCenter_(kRootCenter), rootWidth_(kRootWidth), maxDepth_(maxDepth) {
  const std::function<double(const Vec3&)> distance = shape.distance;
  expands_ = [this, distance, kind, seed](int depth, std::int64_t x, std::int64_t y,
                                          std::int64_t z) {
    if (kind == TreeKind::kUniform) return true;
    // Radius of the sphere around the cell through its corners. With an exact distance, a centre
    // at least this far from the surface means the surface does not enter the cell's interior.
    const double halfDiagonal = cellWidth(depth) * std::sqrt(3.0) / 2;
    if (std::abs(distance(cellCentre(depth, x, y, z))) >= halfDiagonal) return false;
    // For a mixed tree with maxDepth 7, surface cells at depths 0 to 3 are subdivided without a
    // draw; those at depths 4, 5 and 6 go on to the hash.
    if (kind == TreeKind::kSurface || depth < maxDepth_ - 3) return true;
    // Hashing instead of drawing from a generator makes the answer depend on seed, depth and
    // position alone. The same cell may be asked about many times and in different orders, by the
    // mesher and by leafWidthAt, and must get the same answer.
    const std::uint64_t h =
        mix(mix(mix(mix(seed ^ static_cast<std::uint64_t>(depth)) ^ x) ^ y) ^ z);
    // Keeps roughly 55 of 100 cells, so neighbouring leaves can differ by several levels.
    return h % 100 < 55;
  };
}

// Takes a caller's own predicate. It should be a pure function of its arguments, since leafWidthAt
// asks it again; the depth limit is still applied by expands.
Refinement::Refinement(const Vec3& rootCenter, double rootWidth, int maxDepth, Predicate expands)
    : rootCenter_(rootCenter),
      rootWidth_(rootWidth),
      maxDepth_(maxDepth),
      expands_(std::move(expands)) {}

double Refinement::cellWidth(int depth) const {
  return rootWidth_ / static_cast<double>(1LL << depth);
}

// Indices run from 0 to 2^depth - 1 from the cube's low corner. At depth 1 in the standard cube, x
// index 1 gives 0.125 - 0.625 + 1.5 * 0.625 = 0.4375.
Vec3 Refinement::cellCentre(int depth, std::int64_t x, std::int64_t y, std::int64_t z) const {
  const double w = cellWidth(depth);
  const std::int64_t index[3] = {x, y, z};
  Vec3 centre;
  for (int a = 0; a < 3; ++a) centre[a] = rootCenter_[a] - rootWidth_ / 2 + (index[a] + 0.5) * w;
  return centre;
}

bool Refinement::expands(int depth, std::int64_t x, std::int64_t y, std::int64_t z) const {
  // The depth test comes first: it ends the recursion of leafWidthBelow and keeps the predicate
  // from being called at maxDepth.
  return depth < maxDepth_ && expands_(depth, x, y, z);
}

// Descends into the children whose closed cell holds the point, several of them when it lies on a
// shared face, edge or corner, and combines their leaf widths by minimum or maximum. The starting
// cell itself is not tested against the point.
double Refinement::leafWidthBelow(int depth, std::int64_t x, std::int64_t y, std::int64_t z,
                                  const Vec3& point, bool finest) const {
  if (!expands(depth, x, y, z)) return cellWidth(depth);
  // Neutral start for the minimum or maximum. It is also the result when no child holds the point,
  // as for a point outside a subdivided root.
  double result = finest ? std::numeric_limits<double>::infinity() : 0.0;
  const double w = cellWidth(depth + 1);
  for (int c = 0; c < 8; ++c) {
    // Bit 0 of c selects the x half, bit 1 the y half, bit 2 the z half: c = 5 gives (2x + 1, 2y,
    // 2z + 1).
    const std::int64_t child[3] = {2 * x + (c & 1), 2 * y + ((c >> 1) & 1), 2 * z + (c >> 2)};
    bool holds = true;
    for (int a = 0; a < 3; ++a) {
      const double low = rootCenter_[a] - rootWidth_ / 2 + child[a] * w;
      // Tolerance for rounding, relative to the root: a point meant to lie on a face must count
      // for both neighbours, or the finest or shallowest leaf could be missed.
      const double slack = 1e-9 * rootWidth_;
      holds = holds && point[a] >= low - slack && point[a] <= low + w + slack;
    }
    if (!holds) continue;
    const double width = leafWidthBelow(depth + 1, child[0], child[1], child[2], point, finest);
    result = finest ? std::min(result, width) : std::max(result, width);
  }
  return result;
}

double Refinement::leafWidthAt(const Vec3& point, bool finest) const {
  return leafWidthBelow(0, 0, 0, 0, point, finest);
}

// Stores references, so shape and refinement must outlive the traverser. The root is taken from
// the refinement so that the octree's cell indices mean the same cells there.
template <typename T, typename Interface>
ShapeTraverserBase<T, Interface>::ShapeTraverserBase(const Shape& shape,
                                                     const Refinement& refinement)
    : shape_(shape), refinement_(refinement) {
  const Vec3& center = refinement.rootCenter();
  root_.center = {static_cast<T>(center[0]), static_cast<T>(center[1]), static_cast<T>(center[2])};
  root_.width = static_cast<T>(refinement.rootWidth());
  root_.maxDepth = refinement.maxDepth();
}

// Ignores the corner values: the tree follows from depth and index alone, which lets the checks
// rebuild it without the traverser.
template <typename T, typename Interface>
bool ShapeTraverserBase<T, Interface>::shouldExpand(
    const typename meshOctree::Octree<T>::Voxel& voxel, const std::array<float, 8>&) {
  return refinement_.expands(voxel.depth, voxel.index[0], voxel.index[1], voxel.index[2]);
}

template <typename T, typename Interface>
float ShapeTraverserBase<T, Interface>::valueAt(const std::array<T, 3>& point) {
  ++evaluations;
  return static_cast<float>(shape_.distance({point[0], point[1], point[2]}));
}

// The member definitions live in this source file, so users of the header can link only against
// the combinations instantiated here.
template class ShapeTraverserBase<float, meshOctree::Octree<float>::Traverser>;
template class ShapeTraverserBase<double, meshOctree::Octree<double>::Traverser>;
template class ShapeTraverserBase<float, meshOctree::Octree<float>::VectorizedTraverser>;
template class ShapeTraverserBase<double, meshOctree::Octree<double>::VectorizedTraverser>;

// Counts directed edges and compares each with its reverse. Problems are gathered into one
// message, except that an index out of range returns at once, since the edge keys would no longer
// be reliable.
std::string manifoldProblem(const std::vector<std::array<size_t, 3>>& triangles,
                            size_t vertexCount) {
  std::ostringstream problem;
  std::unordered_map<unsigned long long, int> directed;
  std::set<std::array<size_t, 3>> seen;
  std::vector<bool> used(vertexCount, false);
  for (const auto& t : triangles) {
    if (t[0] == t[1] || t[1] == t[2] || t[0] == t[2]) {
      problem << "degenerate triangle " << t[0] << " " << t[1] << " " << t[2] << "; ";
    }
    // Sorting ignores orientation and starting vertex, so (1, 2, 3) and (3, 2, 1) count as
    // duplicates.
    std::array<size_t, 3> sorted = t;
    std::sort(sorted.begin(), sorted.end());
    if (!seen.insert(sorted).second)
      problem << "duplicate triangle " << t[0] << " " << t[1] << " " << t[2] << "; ";
    for (int k = 0; k < 3; ++k) {
      if (t[k] >= vertexCount) return "vertex index out of range";
      used[t[k]] = true;
      // Packs the edge into one number, unique while both ends are below vertexCount: with 100
      // vertices, 7->12 becomes 712, and division and remainder give back 7 and 12. The square of
      // vertexCount must fit in 64 bits.
      ++directed[static_cast<unsigned long long>(t[k]) * vertexCount + t[(k + 1) % 3]];
    }
  }
  int reported = 0;
  for (const auto& [edge, count] : directed) {
    const size_t a = edge / vertexCount;
    const size_t b = edge % vertexCount;
    const auto reverse = directed.find(static_cast<unsigned long long>(b) * vertexCount + a);
    // Zero means the edge lies on a hole's border. Two triangles with opposing orientation show up
    // instead as a count of 2 with no reverse.
    const int reverseCount = reverse == directed.end() ? 0 : reverse->second;
    // The increment runs only for bad edges, so `reported` ends as their full number while the
    // text describes just the first five.
    if ((count != 1 || reverseCount != 1) && reported++ < 5) {
      problem << "edge " << a << "->" << b << " in " << count << " triangles, reverse in "
              << reverseCount << "; ";
    }
  }
  if (reported > 5) problem << reported << " bad edges in all; ";
  const auto unused = std::count(used.begin(), used.end(), false);
  if (unused > 0) problem << unused << " unused vertices; ";
  return problem.str();
}

long long eulerCharacteristic(const std::vector<std::array<size_t, 3>>& triangles,
                              size_t vertexCount) {
  const long long faces = static_cast<long long>(triangles.size());
  // In a closed mesh two triangles share each edge, hence E = 3F / 2. A tetrahedron gives 4 - 6 +
  // 4 = 2. Unused vertices would raise the result, so run manifoldProblem first.
  return static_cast<long long>(vertexCount) - 3 * faces / 2 + faces;
}

// Union-find over the vertices; indices must be below vertexCount.
size_t pieceCount(const std::vector<std::array<size_t, 3>>& triangles, size_t vertexCount) {
  std::vector<size_t> parent(vertexCount);
  for (size_t v = 0; v < vertexCount; ++v) parent[v] = v;
  // Returns the representative of v's set, pointing visited vertices at their grandparents on the
  // way so that later lookups are shorter.
  const auto find = [&parent](size_t v) {
    while (parent[v] != v) v = parent[v] = parent[parent[v]];
    return v;
  };
  for (const auto& t : triangles) {
    parent[find(t[0])] = find(t[1]);
    parent[find(t[1])] = find(t[2]);
  }
  // Collects roots through triangles, so vertices without a triangle do not count as pieces; an
  // empty mesh has 0.
  std::set<size_t> roots;
  for (const auto& t : triangles) roots.insert(find(t[0]));
  return roots.size();
}

double enclosedVolume(const std::vector<std::array<size_t, 3>>& triangles,
                      const std::vector<Vec3>& vertices) {
  double volume = 0;
  // The triple product is six times the signed volume of the tetrahedron from the origin to the
  // triangle. For a closed mesh the parts outside cancel, so the origin need not lie inside.
  for (const auto& t : triangles)
    volume += dot(vertices[t[0]], cross(vertices[t[1]], vertices[t[2]]));
  return volume / 6;
}

namespace {

// Closest point of triangle abc to p (the region tests of Ericson's Real-Time Collision Detection).
Vec3 closestOnTriangle(const Vec3& p, const Vec3& a, const Vec3& b, const Vec3& c) {
  const Vec3 ab = sub(b, a), ac = sub(c, a), ap = sub(p, a);
  const double d1 = dot(ab, ap), d2 = dot(ac, ap);
  // p lies behind a along both edges, so a is nearest. The vertex and edge tests return early, and
  // the later ones rely on the earlier regions being ruled out.
  if (d1 <= 0 && d2 <= 0) return a;
  const Vec3 bp = sub(p, b);
  const double d3 = dot(ab, bp), d4 = dot(ac, bp);
  if (d3 >= 0 && d4 <= d3) return b;
  const double vc = d1 * d4 - d3 * d2;
  // The projection falls beyond edge ab. d1 - d3 equals the squared length of ab, so the quotient
  // is the position along it: d1 = 1 and d3 = -3 give a quarter of the way.
  if (vc <= 0 && d1 >= 0 && d3 <= 0) return add(a, scale(ab, d1 / (d1 - d3)));
  const Vec3 cp = sub(p, c);
  const double d5 = dot(ab, cp), d6 = dot(ac, cp);
  if (d6 >= 0 && d5 <= d6) return c;
  const double vb = d5 * d2 - d1 * d6;
  if (vb <= 0 && d2 >= 0 && d6 <= 0) return add(a, scale(ac, d2 / (d2 - d6)));
  const double va = d3 * d6 - d5 * d4;
  if (va <= 0 && (d4 - d3) >= 0 && (d5 - d6) >= 0) {
    // d4 - d3 and d5 - d6 are the projections onto bc measured from b and from c; their sum is its
    // squared length.
    return add(b, scale(sub(c, b), (d4 - d3) / ((d4 - d3) + (d5 - d6))));
  }
  // The projection lies inside the triangle; va, vb and vc are proportional to the weights of a, b
  // and c.
  const double denominator = 1 / (va + vb + vc);
  return add(a, add(scale(ab, vb * denominator), scale(ac, vc * denominator)));
}

}  // namespace

// Sorts triangles into a grid of cubes with edge `radius`, which must be positive. Triangles and
// vertices are kept by reference and must outlive this object.
TriangleProximity::TriangleProximity(const std::vector<std::array<size_t, 3>>& triangles,
                                     const std::vector<Vec3>& vertices, double radius)
    : triangles_(triangles), vertices_(vertices), radius_(radius) {
  Vec3 high;
  low_ = high = vertices.empty() ? Vec3{0, 0, 0} : vertices[0];
  for (const Vec3& v : vertices) {
    for (int a = 0; a < 3; ++a) {
      low_[a] = std::min(low_[a], v[a]);
      high[a] = std::max(high[a], v[a]);
    }
  }
  // The extra cell holds the upper boundary: an extent of 1 with radius 0.25 gives 5 cells, the
  // highest vertex falling into cell 4.
  for (int a = 0; a < 3; ++a) cells_[a] = static_cast<int>((high[a] - low_[a]) / radius_) + 1;
  bins_.resize(static_cast<size_t>(cells_[0]) * cells_[1] * cells_[2]);
  // Files the triangle under every cell its bounding box touches, so a large triangle is found
  // from any part of it.
  for (size_t t = 0; t < triangles.size(); ++t) {
    int from[3], to[3];
    for (int a = 0; a < 3; ++a) {
      double lo = vertices[triangles[t][0]][a], hi = lo;
      for (int k = 1; k < 3; ++k) {
        lo = std::min(lo, vertices[triangles[t][k]][a]);
        hi = std::max(hi, vertices[triangles[t][k]][a]);
      }
      from[a] = static_cast<int>((lo - low_[a]) / radius_);
      to[a] = std::min(static_cast<int>((hi - low_[a]) / radius_), cells_[a] - 1);
    }
    for (int x = from[0]; x <= to[0]; ++x) {
      for (int y = from[1]; y <= to[1]; ++y) {
        for (int z = from[2]; z <= to[2]; ++z)
          bins_[(static_cast<size_t>(x) * cells_[1] + y) * cells_[2] + z].push_back(t);
      }
    }
  }
}

// A triangle within radius_ has its closest point in the box p +- radius_, so visiting the bins of
// that box, about three per axis, finds it. Results up to radius_ are exact; larger ones may miss
// a nearer triangle, and infinity means the visited bins were empty.
double TriangleProximity::distanceWithinRadius(const Vec3& p) const {
  double best = std::numeric_limits<double>::infinity();
  int from[3], to[3];
  for (int a = 0; a < 3; ++a) {
    from[a] = std::max(static_cast<int>(std::floor((p[a] - radius_ - low_[a]) / radius_)), 0);
    to[a] =
        std::min(static_cast<int>(std::floor((p[a] + radius_ - low_[a]) / radius_)), cells_[a] - 1);
  }
  for (int x = from[0]; x <= to[0]; ++x) {
    for (int y = from[1]; y <= to[1]; ++y) {
      for (int z = from[2]; z <= to[2]; ++z) {
        for (const size_t t : bins_[(static_cast<size_t>(x) * cells_[1] + y) * cells_[2] + z]) {
          const auto& tri = triangles_[t];
          best =
              std::min(best, norm(sub(p, closestOnTriangle(p, vertices_[tri[0]], vertices_[tri[1]],
                                                           vertices_[tri[2]]))));
        }
      }
    }
  }
  return best;
}

namespace {

// Central differences, left unnormalised: callers use the sign of a dot product or divide out the
// lengths.
Vec3 gradient(const Shape& shape, const Vec3& p, double step) {
  Vec3 g;
  for (int a = 0; a < 3; ++a) {
    Vec3 high = p, low = p;
    high[a] += step;
    low[a] -= step;
    g[a] = (shape.distance(high) - shape.distance(low)) / (2 * step);
  }
  return g;
}

// Whether the surface normal turns by less than about 25 degrees within a cell of the point.
bool smoothAround(const Shape& shape, const Vec3& p, double cell) {
  const Vec3 g = gradient(shape, p, cell * 1e-3);
  for (int a = 0; a < 3; ++a) {
    for (const double side : {-cell, cell}) {
      Vec3 q = p;
      q[a] += side;
      const Vec3 h = gradient(shape, q, cell * 1e-3);
      // Compares the cosine of the angle with 0.9 without dividing by the lengths.
      if (dot(g, h) < 0.9 * std::sqrt(dot(g, g) * dot(h, h))) return false;
    }
  }
  return true;
}

// Twice the triangle's area along its right-hand normal.
Vec3 triangleNormal(const std::array<size_t, 3>& t, const std::vector<Vec3>& vertices) {
  // The length grows with the area, so summing these at a vertex weights large triangles more and
  // slivers hardly at all.
  return cross(sub(vertices[t[1]], vertices[t[0]]), sub(vertices[t[2]], vertices[t[0]]));
}

}  // namespace

double inwardAreaShare(const Shape& shape, const std::vector<std::array<size_t, 3>>& triangles,
                       const std::vector<Vec3>& vertices, double cell) {
  double area = 0;
  double inwardArea = 0;
  for (const auto& t : triangles) {
    const Vec3 n = triangleNormal(t, vertices);
    const Vec3 centroid = scale(add(add(vertices[t[0]], vertices[t[1]]), vertices[t[2]]), 1.0 / 3);
    const double twiceArea = norm(n);
    area += twiceArea;
    // The doubled areas cancel in the final ratio. A normal at right angles to the gradient counts
    // as inward.
    if (dot(n, gradient(shape, centroid, cell * 1e-3)) <= 0) inwardArea += twiceArea;
  }
  return area > 0 ? inwardArea / area : 0;
}

void expectGoodMesh(const Shape& shape, const Refinement& refinement,
                    const std::vector<std::array<size_t, 3>>& triangles,
                    const std::vector<Vec3>& vertices, const std::string& label) {
  SCOPED_TRACE(label);
  ASSERT_FALSE(triangles.empty());
  // ASSERT leaves this function on failure, whereas the EXPECT checks below continue and report
  // together.
  ASSERT_EQ(manifoldProblem(triangles, vertices.size()), "");
  EXPECT_EQ(eulerCharacteristic(triangles, vertices.size()), shape.eulerCharacteristic);

  const double finest = refinement.cellWidth(refinement.maxDepth());
  // Right-hand normals point to where the distance grows: for all but a sliver of the area (the
  // mesh may fold where a sharp edge cuts a cell), and at every vertex away from the box's sharp
  // edges (the normals of its triangles summed).
  EXPECT_LE(inwardAreaShare(shape, triangles, vertices, finest), 1e-3);
  std::vector<Vec3> vertexNormals(vertices.size(), Vec3{0, 0, 0});
  for (const auto& t : triangles) {
    const Vec3 n = triangleNormal(t, vertices);
    for (const size_t k : t) {
      for (int i = 0; i < 3; ++i) vertexNormals[k][i] += n[i];
    }
  }
  int inwardVertices = 0;
  for (size_t k = 0; k < vertices.size(); ++k) {
    // Near a sharp edge the gradient jumps between faces and gives no single direction to compare
    // with.
    if (!smoothAround(shape, vertices[k], finest)) continue;
    if (dot(vertexNormals[k], gradient(shape, vertices[k], finest * 1e-3)) <= 0) ++inwardVertices;
  }
  EXPECT_EQ(inwardVertices, 0) << "of " << vertices.size() << " vertices face inwards";
  EXPECT_GT(enclosedVolume(triangles, vertices), 0);

  double worstVertex = 0;
  for (const Vec3& v : vertices) {
    // A vertex on a face between leaves of different size is held to the smaller one, the stricter
    // bound.
    worstVertex =
        std::max(worstVertex, std::abs(shape.distance(v)) / refinement.leafWidthAt(v, true));
  }
  EXPECT_LE(worstVertex, 1.0) << "vertex distance to the surface in cell widths";

  double coarsest = 0;
  const std::vector<Vec3> samples = shape.sample(3000, 17);
  // The widest leaf met by a sample becomes the search radius, so a triangle within a sample's own
  // allowance cannot be missed. A sample with nothing nearby gets a large or infinite distance and
  // fails.
  for (const Vec3& s : samples) coarsest = std::max(coarsest, refinement.leafWidthAt(s, false));
  const TriangleProximity proximity(triangles, vertices, coarsest);
  double worstSample = 0;
  for (const Vec3& s : samples) {
    worstSample =
        std::max(worstSample, proximity.distanceWithinRadius(s) / refinement.leafWidthAt(s, false));
  }
  EXPECT_LE(worstSample, 1.0) << "surface sample distance to the mesh in cell widths";

  if (shape.name == "sphere" && refinement.maxDepth() >= 7) {
    EXPECT_NEAR(enclosedVolume(triangles, vertices) / shape.volume, 1.0, 0.01);
  }
}

// Widening float to double is exact, so the checks see the mesher's own coordinates.
template <typename T>
std::vector<Vec3> toDouble(const std::vector<std::array<T, 3>>& vertices) {
  std::vector<Vec3> result;
  result.reserve(vertices.size());
  for (const auto& v : vertices) result.push_back({v[0], v[1], v[2]});
  return result;
}

template std::vector<Vec3> toDouble(const std::vector<std::array<float, 3>>&);
template std::vector<Vec3> toDouble(const std::vector<std::array<double, 3>>&);

}  // namespace mesh_octree_test
