#pragma once

// LYAttributeWords: the words that each name one layout attribute (left() ... baseline()), for the
// classes that make constraints in a chain: the maker (a new constraint for its view) and a
// constraint (one more attribute of the same view). Each word is the class's own
// addConstraintWithLayoutAttribute with that attribute.
//
// Failure: as the class's addConstraintWithLayoutAttribute.
// Threads: main thread only, as the classes that use it.

#include <cstdint>

#include "platform/interface/layout_constraint.h"

class LYConstraint;

template <class Maker>
class LYAttributeWords {
 public:
  LYConstraint& left() { return add(platform::LayoutAttributeLeft); }
  LYConstraint& top() { return add(platform::LayoutAttributeTop); }
  LYConstraint& right() { return add(platform::LayoutAttributeRight); }
  LYConstraint& bottom() { return add(platform::LayoutAttributeBottom); }
  LYConstraint& leading() { return add(platform::LayoutAttributeLeading); }
  LYConstraint& trailing() { return add(platform::LayoutAttributeTrailing); }
  LYConstraint& width() { return add(platform::LayoutAttributeWidth); }
  LYConstraint& height() { return add(platform::LayoutAttributeHeight); }
  LYConstraint& centerX() { return add(platform::LayoutAttributeCenterX); }
  LYConstraint& centerY() { return add(platform::LayoutAttributeCenterY); }
  LYConstraint& baseline() { return add(platform::LayoutAttributeBaseline); }

 protected:
  ~LYAttributeWords() = default;

 private:
  LYConstraint& add(std::int64_t attribute) {
    return static_cast<Maker&>(*this).addConstraintWithLayoutAttribute(attribute);
  }
};
