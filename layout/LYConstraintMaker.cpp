/*
 * Collects the constraints that a layout block names for one view and installs them together.
 * Single-attribute calls and chained calls both pass through
 * constraintAddConstraintWithLayoutAttribute, and mask calls build a composite with one view
 * constraint per known bit. Each top-level constraint is appended to constraints_ with this maker
 * as its delegate. A later chain, or an array on the other side, can then swap that constraint in
 * place through constraintShouldBeReplacedWithConstraint. install() consumes the list.
 */
#include "layout/LYConstraintMaker.h"

#include <algorithm>

#include "layout/LYCompositeConstraint.h"
#include "layout/LYViewAttribute.h"
#include "layout/LYViewConstraint.h"

LYConstraintMakerPtr LYConstraintMaker::initWithView(const platform::ViewPtr& view) {
  return platform::make<LYConstraintMaker>(view);
}

std::shared_ptr<LYConstraintMaker> LYConstraintMaker::self() {
  return std::static_pointer_cast<LYConstraintMaker>(shared_from_this());
}

LYConstraint& LYConstraintMaker::addConstraintWithLayoutAttribute(std::int64_t layoutAttribute) {
  return *constraintAddConstraintWithLayoutAttribute(nullptr, layoutAttribute);
}

LYConstraint& LYConstraintMaker::addConstraintWithAttributes(LYAttributeMask mask) {
  // The loop walks this fixed list rather than the bits, so children always come out in this
  // order; a set bit whose attribute is not listed here is ignored.
  static constexpr std::int64_t kOrder[] = {
      platform::LayoutAttributeLeft,    platform::LayoutAttributeRight,   platform::LayoutAttributeTop,
      platform::LayoutAttributeBottom,  platform::LayoutAttributeLeading, platform::LayoutAttributeTrailing,
      platform::LayoutAttributeWidth,   platform::LayoutAttributeHeight,  platform::LayoutAttributeCenterX,
      platform::LayoutAttributeCenterY, platform::LayoutAttributeBaseline};
  std::vector<LYConstraintPtr> children;
  for (std::int64_t attribute : kOrder) {
    if (mask & (LYAttributeMask{1} << attribute))
      children.push_back(
          LYViewConstraint::initWithFirstViewAttribute(LYViewAttribute::initWithView(view(), attribute)));
  }
  auto group = LYCompositeConstraint::initWithChildren(std::move(children));
  group->setDelegate(self());
  constraints_.push_back(group);
  return *group;
}

LYConstraintPtr LYConstraintMaker::group(const std::function<void()>& block) {
  // Everything the block appends lands at or after this index.
  const std::size_t start = constraints_.size();
  block();
  std::vector<LYConstraintPtr> made(
      constraints_.begin() + static_cast<std::ptrdiff_t>(std::min(start, constraints_.size())), constraints_.end());
  auto group = LYCompositeConstraint::initWithChildren(std::move(made));
  group->setDelegate(self());
  return group;
}

std::vector<LYConstraintPtr> LYConstraintMaker::install() {
  // Keeps this maker alive until install returns.
  auto keep = self();
  if (removeExisting_) {
    for (const LYViewConstraintPtr& installed : LYViewConstraint::installedConstraintsForView(view()))
      installed->uninstall();
  }
  // The loop runs over a copy, so a change to constraints_ meanwhile cannot invalidate it; the
  // copy is also what is returned.
  std::vector<LYConstraintPtr> constraints = constraints_;
  for (const LYConstraintPtr& constraint : constraints) {
    constraint->setUpdateExisting(updateExisting_);
    constraint->install();
  }
  constraints_.clear();
  return constraints;
}

void LYConstraintMaker::constraintShouldBeReplacedWithConstraint(LYConstraint& constraint,
                                                                 const LYConstraintPtr& replacement) {
  // Matched by address, because the caller passes a reference; a constraint that is not in the
  // top-level list is not replaced.
  auto found = std::find_if(constraints_.begin(), constraints_.end(),
                            [&](const LYConstraintPtr& c) { return c.get() == &constraint; });
  if (found != constraints_.end()) *found = replacement;
}

LYConstraintPtr LYConstraintMaker::constraintAddConstraintWithLayoutAttribute(LYConstraint* constraint,
                                                                              std::int64_t layoutAttribute) {
  auto made = LYViewConstraint::initWithFirstViewAttribute(LYViewAttribute::initWithView(view(), layoutAttribute));
  // Only a view constraint asking for itself is merged; nullptr (the maker itself) and other kinds
  // of constraint fall through.
  if (dynamic_cast<LYViewConstraint*>(constraint)) {
    // Left then top in one chain: one group of both, where the first stood.
    auto asker = std::static_pointer_cast<LYConstraint>(constraint->shared_from_this());
    auto group = LYCompositeConstraint::initWithChildren({asker, made});
    group->setDelegate(self());
    constraintShouldBeReplacedWithConstraint(*constraint, group);
    return group;
  }
  // Only constraints made for the maker itself join the list and get the maker as delegate; one
  // made for another asker is just returned.
  if (!constraint) {
    made->setDelegate(self());
    constraints_.push_back(made);
  }
  return made;
}
