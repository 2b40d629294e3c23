#ifndef QUORLIS_SLAM_MARGINALIZATION_INTERNAL_BUILDER_KIND_H
#define QUORLIS_SLAM_MARGINALIZATION_INTERNAL_BUILDER_KIND_H

namespace slam {

// The problem-builder kind of the built-in solver whose problems can be marginalized.
constexpr int kMarginalizingBuilderKind = 2;

}  // namespace slam

#endif
