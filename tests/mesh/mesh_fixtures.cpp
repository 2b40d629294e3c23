/*
 * Builds the known-answer box scene for mesh tests, turns it into key frames by casting rays
 * through camera pixels, and scores meshes against the same scene. Because the clouds, the images
 * and the expected distances and colours come from one `scene`, a surface index means the same
 * face in `tints`, in ray hits and in the figures. The box constructor fills scene, tints and
 * poses, and the const methods only read them. The measuring functions reduce a mesh to a few
 * numbers through the box's distance, sample and colour queries. The OBJ and MTL readers stand
 * apart from the box and parse just the statements the tests look at.
 */
#include "tests/mesh/mesh_fixtures.h"

#include <algorithm>
#include <cmath>
#include <fstream>
#include <random>
#include <sstream>
#include <stdexcept>
#include <unordered_map>

#include "camera/public_camera.h"
#include "tests/support/camera_fixtures.h"
#include "util/bitmap.h"

namespace test_support {

namespace {

// The rest of the line after its keyword and the blanks that follow it.
std::string restOf(std::istringstream& words) {
  // Stays "" when nothing follows the keyword, since the read then fails without touching it.
  std::string rest;
  std::getline(words >> std::ws, rest);
  return rest;
}

// Takes its values by copy because nth_element reorders them. With an even count it returns the
// upper of the two middle values, so {1, 2, 3, 4} gives 3; an empty list gives 0.
double median(std::vector<double> values) {
  if (values.empty()) return 0.0;
  std::nth_element(values.begin(), values.begin() + values.size() / 2, values.end());
  return values[values.size() / 2];
}

quorlis::Matrix4d toMatrix(const Eigen::Isometry3d& transform) {
  quorlis::Matrix4d m;
  // Copying by row and column keeps the result independent of how either type orders its elements
  // in memory.
  for (int r = 0; r < 4; ++r) {
    for (int c = 0; c < 4; ++c) m[r][c] = transform.matrix()(r, c);
  }
  return m;
}

// The point of a surface nearest to p, with its texture coordinates.
Eigen::Vector3d nearestOnSurface(const Surface& surface, const Eigen::Vector3d& p,
                                 Eigen::Vector2d& uv) {
  const Eigen::Vector3d offset = p - surface.origin;
  // Projects onto the two in-plane axes and clamps to the rectangle, which gives the nearest point
  // as long as the axes are perpendicular unit vectors. The coordinates are lengths from the
  // surface centre, not fractions: 0.7 along an axis with half size 0.5 becomes 0.5, on the edge.
  uv = {std::clamp(surface.axisU.dot(offset), -surface.halfSizeU, surface.halfSizeU),
        std::clamp(surface.axisV.dot(offset), -surface.halfSizeV, surface.halfSizeV)};
  return surface.origin + uv.x() * surface.axisU + uv.y() * surface.axisV;
}

}  // namespace

const float* VectorPointCloud::getPositionData() const {
  // Indexing an empty vector is undefined, hence the null. The pointer holds only until the vector
  // is next resized.
  return positions.empty() ? nullptr : &positions[0].x;
}

const float* VectorPointCloud::getNormalData() const {
  return normals.empty() ? nullptr : &normals[0].x;
}

const std::uint8_t* VectorPointCloud::getRGB24Data() const {
  return colors.empty() ? nullptr : colors[0].data();
}

std::shared_ptr<const quorlis::mapping::Frame> PlainFrameSet::getAlignedDepthFrame(
    const std::shared_ptr<const quorlis::mapping::Frame>&) const {
  throw std::runtime_error("not offered by the test frame set");
}

std::shared_ptr<const quorlis::mapping::Frame> PlainFrameSet::getUndistortedFrame(
    const std::shared_ptr<const quorlis::mapping::Frame>&) const {
  throw std::runtime_error("not offered by the test frame set");
}

std::shared_ptr<const tracker::Camera> pinholeCamera(int width, int height, double focal) {
  // The principal point is the image centre, (320, 240) at the default size.
  return tracker::createCamera(describeCamera(tracker::CameraModelKind::PINHOLE, focal, focal,
                                              width / 2.0, height / 2.0),
                               width, height);
}

quorlis::mapping::KeyFrame mappingKeyFrame(std::int64_t id, const Eigen::Isometry3d& cameraToWorld,
                                           const std::shared_ptr<const tracker::Camera>& camera,
                                           std::shared_ptr<quorlis::Bitmap> image,
                                           std::shared_ptr<const quorlis::mapping::PointCloud> cloud) {
  auto frame = std::make_shared<quorlis::mapping::Frame>();
  frame->cameraPose.pose = quorlis::Pose::fromMatrix(0.0, toMatrix(cameraToWorld));
  frame->cameraPose.velocity = {0, 0, 0};
  frame->cameraPose.camera = std::make_shared<tracker::PublicCamera>(camera);
  frame->depthScale = -1;
  // Copied once pose, camera and depth scale are filled in, so both frames agree on them. The
  // image is then set on the copy alone; setting it earlier would give it to the primary frame
  // too.
  auto color = std::make_shared<quorlis::mapping::Frame>(*frame);
  color->image = std::move(image);
  auto frameSet = std::make_shared<PlainFrameSet>();
  frameSet->primaryFrame = frame;
  frameSet->rgbFrame = color;
  quorlis::mapping::KeyFrame keyFrame;
  keyFrame.id = id;
  keyFrame.frameSet = frameSet;
  keyFrame.pointCloud = std::move(cloud);
  keyFrame.angularVelocity = {0, 0, 0};
  return keyFrame;
}

TintedBox::TintedBox(int views) : scene(7, 3.0), halfSize(0.5, 0.3, 0.2), camera(pinholeCamera()) {
  // Takes full edge lengths, hence twice the half sizes: 1.0, 0.6 and 0.4.
  scene.addBox(Eigen::Isometry3d::Identity(), 2.0 * halfSize);
  // Each tint has 1.0 as its largest channel. nearestTint() scales colours to that same peak
  // before comparing, so a new tint must keep it.
  const std::vector<Eigen::Vector3d> palette{{1.0, 0.25, 0.25}, {0.25, 1.0, 0.25},
                                             {0.25, 0.25, 1.0}, {1.0, 1.0, 0.25},
                                             {1.0, 0.25, 1.0},  {0.25, 1.0, 1.0}};
  for (int face = 0; face < static_cast<int>(scene.surfaces().size()); ++face) {
    // Pushed in surface order, so that a face index addresses both `tints` and the scene's
    // surfaces. More surfaces than palette entries would throw here.
    tints.push_back(palette.at(static_cast<std::size_t>(face)));
    scene.setTint(face, tints.back());
  }
  // Half of the views 25 degrees above, half 25 degrees below, at 1.5 to 2.3 m, all looking at the
  // box centre; the lower ring is turned by half a step.
  const int perRing = views / 2;
  // With 24 views each ring has 12, 30 degrees apart, and the lower ring starts at 15 degrees. An
  // odd number of views is rounded down to an even one.
  const double step = 360.0 / perRing;
  for (int ring = 0; ring < 2; ++ring) {
    const double elevation = (ring == 0 ? 25.0 : -25.0) * M_PI / 180.0;
    for (int k = 0; k < perRing; ++k) {
      const double azimuth = (step * k + 0.5 * step * ring) * M_PI / 180.0;
      // Neighbouring views alternate in distance: 1.5 and 2.1 on the upper ring, 1.7 and 2.3 on
      // the lower.
      const double radius = (k % 2 == 0 ? 1.5 : 2.1) + 0.2 * ring;
      const Eigen::Vector3d eye = radius * Eigen::Vector3d(std::cos(elevation) * std::cos(azimuth),
                                                           std::cos(elevation) * std::sin(azimuth),
                                                           std::sin(elevation));
      poses.push_back(lookAt(eye, Eigen::Vector3d::Zero(), Eigen::Vector3d(0, 0, 1)));
    }
  }
}

// Poses are stored upper ring first, so with 24 views a count of 12 or less gives no view from
// below. A count beyond the number of poses throws.
std::vector<quorlis::mapping::KeyFrame> TintedBox::keyFrames(const BoxCloudOptions& options,
                                                             int count) const {
  std::vector<quorlis::mapping::KeyFrame> result;
  int width = 0, height = 0;
  camera->getImageSize(width, height);
  for (int i = 0; i < count; ++i) {
    const Eigen::Isometry3d& pose = poses.at(static_cast<std::size_t>(i));
    const cv::Mat image = renderColorImage(scene, View{*camera, pose});
    // One generator per frame, seeded from its index, makes the noise repeatable and independent
    // of how many frames are requested.
    std::mt19937_64 random(1000 + static_cast<std::uint64_t>(i));
    std::normal_distribution<double> noise(0.0, options.depthNoise);
    auto cloud = std::make_shared<VectorPointCloud>();
    // The step must be positive or the loops never advance. The default of 4 casts 160 x 120 rays
    // at 640 x 480.
    for (int y = 0; y < height; y += options.pixelStep) {
      for (int x = 0; x < width; x += options.pixelStep) {
        Eigen::Vector3d ray;
        // Pixels without a ray or a hit add nothing, so an index into the cloud is not a pixel
        // index.
        if (!camera->pixelToRay(Eigen::Vector2d(x, y), ray)) continue;
        // Unit length makes the noise below an offset in metres along the ray.
        ray.normalize();
        // The ray is rotated into the world just for this test. The point below uses the unrotated
        // ray, which leaves the cloud in camera coordinates.
        const auto hit = scene.intersect(pose.translation(), pose.linear() * ray);
        if (!hit) continue;
        const double range = hit->distance + (options.depthNoise > 0 ? noise(random) : 0.0);
        const Eigen::Vector3d point = range * ray;
        cloud->positions.push_back({static_cast<float>(point.x()), static_cast<float>(point.y()),
                                    static_cast<float>(point.z())});
        // Colours and normals are added once per accepted point or not at all, which keeps them
        // parallel to the positions.
        if (options.colors) {
          const Eigen::Vector3d rgb = scene.color(hit->surface, hit->textureCoordinates);
          cloud->colors.push_back({static_cast<std::uint8_t>(std::lround(rgb.x())),
                                   static_cast<std::uint8_t>(std::lround(rgb.y())),
                                   static_cast<std::uint8_t>(std::lround(rgb.z()))});
        }
        if (options.normals) {
          // The transpose of a rotation is its inverse, so this brings the world normal into the
          // camera frame, where `ray` lives.
          Eigen::Vector3d normal =
              pose.linear().transpose() * scene.surfaces()[hit->surface].normal;
          // For a ray (0, 0, 1) and a face normal (0, 0, -1) the dot product is -1, and the normal
          // becomes (0, 0, 1).
          if (normal.dot(ray) < 0) normal = -normal;  // away from the camera
          cloud->normals.push_back({static_cast<float>(normal.x()), static_cast<float>(normal.y()),
                                    static_cast<float>(normal.z())});
        }
      }
    }
    std::shared_ptr<quorlis::Bitmap> bitmap = util::Bitmap::createFromMat(image);
    result.push_back(mappingKeyFrame(i + 1, pose, camera, bitmap, cloud));
  }
  return result;
}

// Tries every face and keeps the smallest distance, which is unsigned: the box centre gives 0.2.
// On a tie, as at an edge, the lower face index wins. A point with NaN coordinates returns
// infinity and leaves `face` unset.
double TintedBox::surfaceDistance(const Eigen::Vector3d& p, int* face) const {
  double best = INFINITY;
  for (std::size_t s = 0; s < scene.surfaces().size(); ++s) {
    Eigen::Vector2d uv;
    const double distance = (p - nearestOnSurface(scene.surfaces()[s], p, uv)).norm();
    if (distance < best) {
      best = distance;
      if (face) *face = static_cast<int>(s);
    }
  }
  return best;
}

Eigen::Vector3d TintedBox::surfaceColor(const Eigen::Vector3d& p) const {
  int face = 0;
  surfaceDistance(p, &face);
  Eigen::Vector2d uv;
  // Repeats the projection for the winning face, because surfaceDistance() does not hand out its
  // texture coordinates.
  nearestOnSurface(scene.surfaces()[face], p, uv);
  return scene.color(face, uv);
}

std::vector<Eigen::Vector3d> TintedBox::surfaceSamples(double spacing) const {
  std::vector<Eigen::Vector3d> samples;
  for (const Surface& surface : scene.surfaces()) {
    // The small tolerance keeps the last row when rounding in the repeated additions overshoots
    // the edge. A spacing of 0.25 over a half size of 0.5 gives five values; one of 0.3 stops at
    // 0.4, short of the edge. Points on shared box edges appear once per face.
    for (double u = -surface.halfSizeU; u <= surface.halfSizeU + 1e-9; u += spacing) {
      for (double v = -surface.halfSizeV; v <= surface.halfSizeV + 1e-9; v += spacing) {
        samples.push_back(surface.origin + u * surface.axisU + v * surface.axisV);
      }
    }
  }
  return samples;
}

int TintedBox::nearestTint(const Eigen::Vector3d& rgb) const {
  const double brightest = rgb.maxCoeff();
  // Black has no hue to compare, so it matches no face.
  if (!(brightest > 0)) return -1;
  // Removes the brightness: (200, 50, 50) becomes (1, 0.25, 0.25), exactly the first tint.
  const Eigen::Vector3d chroma = rgb / brightest;
  int best = -1;
  double bestDistance = INFINITY;
  for (std::size_t face = 0; face < tints.size(); ++face) {
    const double distance = (chroma - tints[face]).norm();
    if (distance < bestDistance) {
      bestDistance = distance;
      best = static_cast<int>(face);
    }
  }
  return best;
}

BoxMeshFigures measureBoxMesh(const TintedBox& box, const mapping::MeshData& mesh,
                              double resolution) {
  BoxMeshFigures figures;
  figures.vertices = mesh.positions.size();
  figures.faces = mesh.triangles.size();
  if (mesh.positions.empty()) return figures;
  // Vertices that no triangle uses are left out of the distance figures, though `figures.vertices`
  // counts them. Triangle indices are not range-checked and must lie within the positions.
  std::vector<bool> used(mesh.positions.size(), false);
  for (const std::array<std::uint32_t, 3>& t : mesh.triangles) {
    for (std::uint32_t vertex : t) used[vertex] = true;
  }
  std::vector<double> distances;
  for (std::size_t i = 0; i < mesh.positions.size(); ++i) {
    if (!used[i]) continue;
    const std::array<float, 3>& p = mesh.positions[i];
    // Stored in units of the resolution, so the limits 1 and 2 below need no scaling.
    distances.push_back(box.surfaceDistance(Eigen::Vector3d(p[0], p[1], p[2])) / resolution);
  }
  // A mesh with vertices but no triangles ends here, before the fractions would divide by zero.
  if (distances.empty()) return figures;
  const auto within = [&](double limit) {
    return static_cast<double>(std::count_if(distances.begin(), distances.end(),
                                             [limit](double d) { return d <= limit; })) /
           static_cast<double>(distances.size());
  };
  figures.withinOne = within(1.0);
  figures.withinTwo = within(2.0);
  figures.medianDistance = median(distances);

  // The mesh as points no farther apart than a quarter resolution, hashed into cells of one
  // resolution; a surface point is covered when such a point lies within one resolution.
  const auto cellOf = [resolution](const Eigen::Vector3d& p) {
    // Rounding down rather than towards zero keeps cells equally wide across the origin: at
    // resolution 0.05, -0.01 falls in cell -1 and 0.01 in cell 0.
    return std::array<long, 3>{std::lround(std::floor(p.x() / resolution)),
                               std::lround(std::floor(p.y() / resolution)),
                               std::lround(std::floor(p.z() / resolution))};
  };
  const auto hashOf = [](const std::array<long, 3>& c) {
    // Different cells may share a hash. That only adds candidates to a lookup, since the distance
    // test below decides on the real points.
    return (c[0] * 73856093L) ^ (c[1] * 19349663L) ^ (c[2] * 83492791L);
  };
  std::unordered_multimap<long, Eigen::Vector3d> cells;
  for (const std::array<std::uint32_t, 3>& t : mesh.triangles) {
    Eigen::Vector3d corners[3];
    for (int i = 0; i < 3; ++i) {
      const std::array<float, 3>& p = mesh.positions[t[i]];
      corners[i] = Eigen::Vector3d(p[0], p[1], p[2]);
    }
    const double longest = std::max({(corners[1] - corners[0]).norm(),
                                      (corners[2] - corners[1]).norm(),
                                      (corners[0] - corners[2]).norm()});
    // At resolution 0.05 a longest edge of 0.09 gives 7.2, so 8 steps and 45 points. The minimum
    // of 1 keeps a triangle collapsed to a point from dividing by zero.
    const int steps = std::max(1, static_cast<int>(std::ceil(longest / (0.25 * resolution))));
    for (int a = 0; a <= steps; ++a) {
      // Keeping a + b within `steps` stays inside the triangle, its edges and corners included.
      for (int b = 0; a + b <= steps; ++b) {
        const Eigen::Vector3d point =
            corners[0] + (corners[1] - corners[0]) * (static_cast<double>(a) / steps) +
            (corners[2] - corners[0]) * (static_cast<double>(b) / steps);
        cells.emplace(hashOf(cellOf(point)), point);
      }
    }
  }
  const std::vector<Eigen::Vector3d> samples = box.surfaceSamples(resolution / 2);
  std::size_t covered = 0;
  for (const Eigen::Vector3d& sample : samples) {
    const std::array<long, 3> cell = cellOf(sample);
    bool found = false;
    // Cells are one resolution wide, so a point within that distance is at most one cell away on
    // each axis and these 27 cells suffice. A larger search radius would need more cells.
    for (long dx = -1; dx <= 1 && !found; ++dx) {
      for (long dy = -1; dy <= 1 && !found; ++dy) {
        for (long dz = -1; dz <= 1 && !found; ++dz) {
          const auto range = cells.equal_range(hashOf({cell[0] + dx, cell[1] + dy, cell[2] + dz}));
          for (auto it = range.first; it != range.second && !found; ++it) {
            found = (it->second - sample).norm() <= resolution;
          }
        }
      }
    }
    if (found) ++covered;
  }
  figures.coverage = static_cast<double>(covered) / static_cast<double>(samples.size());
  return figures;
}

// Compares every vertex, used by a face or not, and takes each channel's median separately. A mesh
// without vertices gives zeros, the same as a perfect match, so its size needs its own check.
Eigen::Vector3d vertexColorError(const TintedBox& box, const mapping::MeshData& mesh) {
  std::array<std::vector<double>, 3> differences;
  for (std::size_t i = 0; i < mesh.positions.size(); ++i) {
    const std::array<float, 3>& p = mesh.positions[i];
    const Eigen::Vector3d expected = box.surfaceColor(Eigen::Vector3d(p[0], p[1], p[2]));
    const std::array<float, 3> color = mesh.colors.colorAt(i);
    for (int c = 0; c < 3; ++c) {
      // Mesh colours run from 0 to 1 and scene colours to 255, hence the scaling.
      differences[c].push_back(std::fabs(color[c] * 255.0 - expected[c]));
    }
  }
  return {median(differences[0]), median(differences[1]), median(differences[2])};
}

ObjFile readObj(const std::string& path) {
  std::ifstream file(path);
  if (!file) throw std::runtime_error("cannot read " + path);
  ObjFile obj;
  std::string material;
  std::string line;
  while (std::getline(file, line)) {
    std::istringstream words(line);
    std::string kind;
    words >> kind;
    if (kind == "mtllib") {
      words >> obj.mtllib;
    } else if (kind == "v") {
      Eigen::Vector3d p;
      words >> p.x() >> p.y() >> p.z();
      obj.positions.push_back(p);
      Eigen::Vector3d color;
      // Added only when all three values parse, so `colors` lines up with `positions` only if
      // every vertex line carries a colour.
      if (words >> color.x() >> color.y() >> color.z()) obj.colors.push_back(color);
    } else if (kind == "vt") {
      Eigen::Vector2d t;
      words >> t.x() >> t.y();
      obj.texCoords.push_back(t);
    } else if (kind == "usemtl") {
      material = restOf(words);
    } else if (kind == "f") {
      std::array<int, 3> vertices{}, texCoords{};
      bool textured = false;
      // Reads exactly three corners: further ones are ignored, and a missing one makes std::stoi
      // throw.
      for (int i = 0; i < 3; ++i) {
        std::string corner;
        words >> corner;
        std::istringstream parts(corner);
        std::string vertex, texCoord;
        std::getline(parts, vertex, '/');
        std::getline(parts, texCoord, '/');
        // OBJ counts from 1. "5/7/2" gives vertex 4 and texture coordinate 6; "5//2" gives vertex
        // 4 and -1.
        vertices[i] = std::stoi(vertex) - 1;
        texCoords[i] = texCoord.empty() ? -1 : std::stoi(texCoord) - 1;
        textured = textured || !texCoord.empty();
      }
      // One corner with a texture coordinate is enough to make the face textured.
      if (!textured) {
        ++obj.untexturedFaces;
        obj.untexturedFaceVertices.push_back(vertices);
        obj.untexturedFaceMaterials.push_back(material);
        continue;
      }
      obj.texturedFaces.push_back(vertices);
      obj.texturedFaceTexCoords.push_back(texCoords);
      obj.texturedFaceMaterials.push_back(material);
    }
  }
  return obj;
}

// The pointer refers into `statements`, so it is valid only while the material stays alive and
// unchanged.
const std::string* MtlMaterial::find(const std::string& keyword) const {
  for (const auto& [key, rest] : statements) {
    if (key == keyword) return &rest;
  }
  return nullptr;
}

std::vector<MtlMaterial> readMtl(const std::string& path) {
  std::ifstream file(path);
  if (!file) throw std::runtime_error("cannot read " + path);
  std::vector<MtlMaterial> materials;
  std::string line;
  while (std::getline(file, line)) {
    std::istringstream words(line);
    std::string keyword;
    // Blank lines fail the read, so `keyword[0]` is looked at only when there is a keyword.
    if (!(words >> keyword) || keyword[0] == '#') continue;
    const std::string rest = restOf(words);
    if (keyword == "newmtl") {
      materials.push_back({rest, {}});
    } else if (!materials.empty()) {
      // "Kd 1 0 0" is stored as "Kd" and "1 0 0". Statements ahead of the first "newmtl" belong to
      // no material and are dropped.
      materials.back().statements.emplace_back(keyword, rest);
    }
  }
  return materials;
}

}  // namespace test_support
