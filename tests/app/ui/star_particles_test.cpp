/*
 * Checks the star particles in two layers: ZRVStarEmitter stepped by hand in fixed steps of 1/60
 * s, and ZRVParticlesStarsImageView, which makes an emitter when fired and steps it from its frame
 * clock. The emitter tests pin the star cell's values, the birth rate and lifetimes, where stars
 * are born and how their size, colour and position change with age, and that a seed fixes every
 * random draw. The view tests show the view in a 375 by 175 window. They check that a second fire
 * replaces the first emitter and that stop and removeAllSublayers drop it. They also check that
 * each frame draws a kept picture under small, separate star nodes, and that stepping pauses while
 * the view is out of sight or its window is hidden.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <numbers>
#include <vector>

#include "app/ui/ZRVImages.h"
#include "app/ui/ZRVLayout.h"
#include "app/ui/ZRVParticlesStarsImageView.h"
#include "app/ui/ZRVStarEmitter.h"
#include "platform/dispatch/run_loop.h"
#include "support/interface/test_window.h"
#include "support/interface/widget_tree.h"

namespace {

// One frame at 60 frames a second; every frame count below is a multiple of it.
constexpr double kFrame = 1.0 / 60;

// The emitter's rectangle is 375 by 175, centred at (187.5, 87.5), so births fall between 0 and
// 375 in x and between 0 and 175 in y; only the seed differs between callers.
ZRVStarEmitter starEmitter(std::uint32_t seed) {
  return ZRVStarEmitter(ZRVEmitterCell::starParticle(1), 187.5, 87.5, 375, 175, seed);
}

TEST(StarEmitter, TheStarCellHasItsValues) {
  const ZRVEmitterCell cell = ZRVEmitterCell::starParticle(2);
  struct Case {
    const char* label;
    double value, expected;
  } cases[] = {
      {"scale", cell.scale, 0.5},
      {"scaleRange", cell.scaleRange, 0.1},
      {"scaleSpeed", cell.scaleSpeed, 2.0},
      {"red", cell.red, 0.4},
      {"green", cell.green, 0.86},
      {"blue", cell.blue, 1.0},
      {"alpha", cell.alpha, 1.0},
      {"redSpeed", cell.redSpeed, 1.7},
      {"greenSpeed", cell.greenSpeed, 0.5},
      {"blueSpeed", cell.blueSpeed, -1.5},
      {"alphaSpeed", cell.alphaSpeed, -1.5},
      {"lifetime", cell.lifetime, 0.7},
      {"lifetimeRange", cell.lifetimeRange, 0.1},
      {"birthRate", cell.birthRate, 15},
      {"spin", cell.spin, -1.0},
      {"spinRange", cell.spinRange, 2.0},
      {"velocity", cell.velocity, 50},
      {"velocityRange", cell.velocityRange, 20},
      {"emissionRange", cell.emissionRange, 6.283185307179586},
      {"contentsScale", cell.contentsScale, 2},
  };
  // EXPECT_DOUBLE_EQ allows a few units in the last place, so 2π written out matches a computed
  // full circle of emission directions.
  for (const Case& c : cases) EXPECT_DOUBLE_EQ(c.value, c.expected) << c.label;
  EXPECT_EQ(cell.name, "StarParticle");
  EXPECT_TRUE(cell.enabled);
  EXPECT_EQ(cell.contents, "zv_particle_star_blurred");
  // The cell's contents name must resolve to a loaded image, not just be set.
  EXPECT_NE(ZRVImageNamed(cell.contents), nullptr);
}

// At 15 births a second a star is due every 1/15 s, which is four frames: three frames (0.05 s)
// give none, four give one, 60 give 15 and 600 give 150.
TEST(StarEmitter, BirthsFollowTheRateAndEveryStarLivesItsLifetime) {
  struct Case {
    const char* label;
    int frames;
    std::uint64_t births;
  } cases[] = {
      {"no time", 0, 0},      {"three frames", 3, 0},    {"four frames (1/15 s)", 4, 1},
      {"one second", 60, 15}, {"ten seconds", 600, 150},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    ZRVStarEmitter emitter = starEmitter(7);
    for (int i = 0; i < c.frames; ++i) emitter.step(kFrame);
    EXPECT_EQ(emitter.births(), c.births);
    // Elapsed time is the sum of the steps, so it must equal frames times kFrame up to rounding.
    EXPECT_NEAR(emitter.elapsed(), c.frames * kFrame, 1e-9);
  }

  ZRVStarEmitter emitter = starEmitter(7);
  size_t most = 0, fewest = SIZE_MAX;
  for (int frame = 1; frame <= 600; ++frame) {
    emitter.step(kFrame);
    for (const ZRVParticle& p : emitter.particles()) {
      // Lifetime is 0.7 plus or minus 0.1, so 0.6 to 0.8, and a star is gone before its age
      // reaches its lifetime.
      ASSERT_GE(p.lifetime, 0.6 - 1e-9);
      ASSERT_LE(p.lifetime, 0.8 + 1e-9);
      ASSERT_LT(p.age, p.lifetime);
    }
    if (frame > 60) {  // after the first second the emitter is steady
      most = std::max(most, emitter.particles().size());
      fewest = std::min(fewest, emitter.particles().size());
    }
  }
  // 15 stars a second living 0.6 to 0.8 s: about ten at any time.
  EXPECT_GE(fewest, 8u);
  EXPECT_LE(most, 13u);
}

TEST(StarEmitter, StarsAreBornInTheRectangleAndChangeAtTheCellsSpeeds) {
  ZRVStarEmitter emitter = starEmitter(42);
  // After one second of steps there are living stars of several ages to check.
  for (int i = 0; i < 60; ++i) emitter.step(kFrame);
  const ZRVEmitterCell& cell = emitter.cell();
  ASSERT_FALSE(emitter.particles().empty());
  for (const ZRVParticle& p : emitter.particles()) {
    EXPECT_GE(p.x, 0);
    EXPECT_LE(p.x, 375);
    EXPECT_GE(p.y, 0);
    EXPECT_LE(p.y, 175);
    // Speed is 50 plus or minus 20, so 30 to 70 in any direction; scale 0.5 plus or minus 0.1 and
    // spin -1 plus or minus 2 bound the next values.
    const double speed = std::hypot(p.vx, p.vy);
    EXPECT_GE(speed, 30 - 1e-9);
    EXPECT_LE(speed, 70 + 1e-9);
    EXPECT_GE(p.scale, 0.4 - 1e-9);
    EXPECT_LE(p.scale, 0.6 + 1e-9);
    EXPECT_GE(p.spin, -3 - 1e-9);
    EXPECT_LE(p.spin, 1 + 1e-9);
    // Each value changes linearly with age at the cell's speed, and colours are clamped to 0 to 1:
    // red rises from 0.4 at 1.7 a second and reaches 1 after about 0.35 s, while blue and alpha
    // fall from 1 at 1.5 a second.
    EXPECT_NEAR(p.currentScale(cell), p.scale + 2.0 * p.age, 1e-9);
    EXPECT_NEAR(p.red(cell), std::min(1.0, 0.4 + 1.7 * p.age), 1e-9);
    EXPECT_NEAR(p.green(cell), std::min(1.0, 0.86 + 0.5 * p.age), 1e-9);
    EXPECT_NEAR(p.blue(cell), std::max(0.0, 1.0 - 1.5 * p.age), 1e-9);
    EXPECT_NEAR(p.alpha(cell), std::max(0.0, 1.0 - 1.5 * p.age), 1e-9);
    // The current position is derived from birth point, velocity and age, not moved step by step.
    EXPECT_NEAR(p.currentX(), p.x + p.vx * p.age, 1e-9);
  }
  // Directions cover the whole circle: stars go both left and right, up and down.
  ZRVStarEmitter many = starEmitter(42);
  bool left = false, right = false, up = false, down = false;
  for (int i = 0; i < 300; ++i) {
    many.step(kFrame);
    for (const ZRVParticle& p : many.particles()) {
      // Comparing with 20 rather than 0 counts only stars that clearly head one way.
      left |= p.vx<-20, right |= p.vx> 20, up |= p.vy<-20, down |= p.vy> 20;
    }
  }
  EXPECT_TRUE(left && right && up && down);
  // Births fill the whole rectangle, centred on the emitter's position.
  ZRVStarEmitter spread = starEmitter(3);
  double minX = 1e9, maxX = -1e9, minY = 1e9, maxY = -1e9, sumX = 0;
  int newborn = 0;
  // 1200 frames is 20 s, which at 15 a second is 300 births.
  for (int i = 0; i < 1200; ++i) {
    spread.step(kFrame);
    for (const ZRVParticle& p : spread.particles()) {
      // A star of age 0 was born in this step, so each birth is counted once, at its birth point;
      // the 300 below holds only if every star shows age 0 on its first step.
      if (p.age > 0) continue;
      minX = std::min(minX, p.x), maxX = std::max(maxX, p.x), minY = std::min(minY, p.y), maxY = std::max(maxY, p.y);
      sumX += p.x, ++newborn;
    }
  }
  ASSERT_EQ(newborn, 300);
  // Extremes within 40 points of the sides and 20 of the top and bottom show births spread over
  // the whole rectangle.
  EXPECT_LT(minX, 40);
  EXPECT_GT(maxX, 335);
  EXPECT_LT(minY, 20);
  EXPECT_GT(maxY, 155);
  EXPECT_NEAR(sumX / newborn, 187.5, 20);
}

TEST(StarEmitter, OneSeedGivesTheSameStarsAndAnotherSeedOthers) {
  ZRVStarEmitter a = starEmitter(1234), b = starEmitter(1234), c = starEmitter(99);
  for (int i = 0; i < 30; ++i) {
    a.step(kFrame), b.step(kFrame), c.step(kFrame);
  }
  // Equal seeds must give the same stars, compared exactly, while seed 99 must give a different
  // first birth point.
  ASSERT_EQ(a.particles().size(), b.particles().size());
  ASSERT_FALSE(a.particles().empty());
  for (size_t i = 0; i < a.particles().size(); ++i) {
    EXPECT_EQ(a.particles()[i].x, b.particles()[i].x);
    EXPECT_EQ(a.particles()[i].vy, b.particles()[i].vy);
  }
  EXPECT_NE(a.particles()[0].x, c.particles()[0].x);
}

struct StarsView {
  StarsView() {
    // Registering the control types lets g_type_from_name find the view's type before g_object_new
    // is called.
    ZRVRegisterControlTypes();
    widget = GTK_WIDGET(
        g_object_new(g_type_from_name("ZRVParticlesStarsImageView"), "image-name", "nature_forest", nullptr));
    view = ZRVParticlesStarsImageView::fromWidget(widget);
    // The window's 375 by 175 matches the emitter size checked in the view tests.
    window = zorvel::test::showInWindow(widget, 375, 175);
  }
  ~StarsView() {
    if (window) gtk_window_destroy(GTK_WINDOW(window));
  }
  GtkWidget* widget = nullptr;
  ZRVParticlesStarsImageView* view = nullptr;
  GtkWidget* window = nullptr;
};

TEST(StarParticles, FireStartsOneEmitterCentredOnTheViewThatIsSteppedWhileShown) {
  ZORVEL_ASSERT_DISPLAY();
  StarsView stars;
  ASSERT_TRUE(stars.window);
  EXPECT_EQ(stars.view->image(), GDK_PAINTABLE(ZRVImageNamed("nature_forest")));
  // A view that has not been fired has no emitter.
  EXPECT_EQ(stars.view->emitter(), nullptr);
  stars.view->fire(5);
  const ZRVStarEmitter* emitter = stars.view->emitter();
  ASSERT_NE(emitter, nullptr);
  EXPECT_EQ(emitter->name(), "StarEmitter");
  EXPECT_EQ(emitter->seed(), 5u);
  // fire centres the emitter on the view with the view's size, and gives the cell the widget's
  // scale factor as its contents scale.
  EXPECT_DOUBLE_EQ(emitter->positionX(), gtk_widget_get_width(stars.widget) / 2.0);
  EXPECT_DOUBLE_EQ(emitter->positionY(), gtk_widget_get_height(stars.widget) / 2.0);
  EXPECT_DOUBLE_EQ(emitter->width(), 375);
  EXPECT_DOUBLE_EQ(emitter->height(), 175);
  EXPECT_EQ(emitter->cell().contentsScale, gtk_widget_get_scale_factor(stars.widget));
  // Births rise only if the frame clock steps the emitter while the window is shown.
  EXPECT_TRUE(platform::runMainLoopUntil([&] { return emitter->births() >= 5; }, 5));
  EXPECT_FALSE(emitter->particles().empty());
  (void)zorvel::test::saveScreenshot(stars.widget, "star_particles");
}

TEST(StarParticles, FiringTwiceLeavesOneEmitterSteppedByTheTimePassed) {
  ZORVEL_ASSERT_DISPLAY();
  StarsView stars;
  ASSERT_TRUE(stars.window);
  stars.view->fire(1);
  stars.view->fire(2);
  // The pointer is taken after the second fire, so it is the replacing emitter with seed 2.
  const ZRVStarEmitter* emitter = stars.view->emitter();
  ASSERT_EQ(emitter->seed(), 2u);
  GdkFrameClock* clock = gtk_widget_get_frame_clock(stars.widget);
  const gint64 start = gdk_frame_clock_get_frame_time(clock);
  // The clock's time since start is read once the emitter reaches 0.5 s; the 0.1 s of slack covers
  // steps taken before start was read.
  ASSERT_TRUE(platform::runMainLoopUntil([&] { return emitter->elapsed() >= 0.5; }, 10));
  const double clockTime = static_cast<double>(gdk_frame_clock_get_frame_time(clock) - start) / G_USEC_PER_SEC;
  // One stepping: the emitter's time is the clock's, not twice it.
  EXPECT_LE(emitter->elapsed(), clockTime + 0.1);
}

TEST(StarParticles, StopRemovesTheEmitterAndItsStepping) {
  ZORVEL_ASSERT_DISPLAY();
  StarsView stars;
  ASSERT_TRUE(stars.window);
  stars.view->fire();
  ASSERT_NE(stars.view->emitter(), nullptr);
  // stop drops the emitter, and the next frame draws the picture alone.
  stars.view->stop();
  EXPECT_EQ(stars.view->emitter(), nullptr);
  ASSERT_TRUE(zorvel::test::nextFrame(stars.widget));  // a frame without an emitter draws the picture only
  stars.view->fire();
  // removeAllSublayers drops a fired emitter just as stop does.
  stars.view->removeAllSublayers();
  EXPECT_EQ(stars.view->emitter(), nullptr);
}

// The leaves of a render node (the nodes that draw), in their own coordinates' bounds.
void collectLeaves(GskRenderNode* node, std::vector<GskRenderNode*>& leaves) {
  if (!node) return;
  switch (gsk_render_node_get_node_type(node)) {
    case GSK_CONTAINER_NODE:
      for (guint i = 0; i < gsk_container_node_get_n_children(node); ++i)
        collectLeaves(gsk_container_node_get_child(node, i), leaves);
      break;
    case GSK_TRANSFORM_NODE:
      collectLeaves(gsk_transform_node_get_child(node), leaves);
      break;
    case GSK_CLIP_NODE:
      collectLeaves(gsk_clip_node_get_child(node), leaves);
      break;
    case GSK_OPACITY_NODE:
      collectLeaves(gsk_opacity_node_get_child(node), leaves);
      break;
    // Every other node type is a leaf that draws; children are visited in order, so leaves come
    // out in painting order, back to front.
    default:
      leaves.push_back(node);
  }
}

// The view's drawing now, as a render node (the caller unrefs it).
GskRenderNode* drawing(GtkWidget* widget) {
  GdkPaintable* paintable = gtk_widget_paintable_new(widget);
  GtkSnapshot* snapshot = gtk_snapshot_new();
  gdk_paintable_snapshot(paintable, GDK_SNAPSHOT(snapshot), gtk_widget_get_width(widget),
                         gtk_widget_get_height(widget));
  // The paintable can be released once the snapshot is taken; freeing the snapshot returns the
  // node, which the caller owns.
  g_object_unref(paintable);
  return gtk_snapshot_free_to_node(snapshot);
}

TEST(StarParticles, EachFrameDrawsOnlyTheStarsOverAPictureItKeeps) {
  ZORVEL_ASSERT_DISPLAY();
  StarsView stars;
  ASSERT_TRUE(stars.window);
  stars.view->fire(11);
  const ZRVStarEmitter* emitter = stars.view->emitter();
  // Waiting for six stars makes the overlap and area checks cover several nodes.
  ASSERT_TRUE(platform::runMainLoopUntil([&] { return emitter->particles().size() >= 6; }, 5));
  const double width = gtk_widget_get_width(stars.widget), height = gtk_widget_get_height(stars.widget);
  GskRenderNode* kept = nullptr;
  for (int frame = 0; frame < 2; ++frame) {
    SCOPED_TRACE(frame);
    const double elapsed = emitter->elapsed();
    // The emitter must have stepped and a new frame been drawn, so the two rounds look at
    // different frames.
    ASSERT_TRUE(platform::runMainLoopUntil([&] { return emitter->elapsed() > elapsed; }, 5));
    ASSERT_TRUE(zorvel::test::nextFrame(stars.widget));
    GskRenderNode* node = drawing(stars.widget);
    ASSERT_NE(node, nullptr);
    std::vector<GskRenderNode*> leaves;
    collectLeaves(node, leaves);
    ASSERT_GE(leaves.size(), 2u);
    // First the whole picture: one node, the same from frame to frame.
    graphene_rect_t picture;
    gsk_render_node_get_bounds(leaves[0], &picture);
    EXPECT_EQ(picture.size.width, width);
    EXPECT_EQ(picture.size.height, height);
    // Pointer equality: the first frame's picture node must be reused as it is, not rebuilt.
    if (kept) EXPECT_EQ(leaves[0], kept) << "the picture is drawn anew";
    // The extra reference keeps the picture node alive after the frame's tree is released.
    if (!kept) kept = gsk_render_node_ref(leaves[0]);
    // Then the stars: small nodes that do not overlap, together far smaller than the view.
    double area = 0;
    for (std::size_t i = 1; i < leaves.size(); ++i) {
      graphene_rect_t a;
      gsk_render_node_get_bounds(leaves[i], &a);
      EXPECT_LT(a.size.width * a.size.height, width * height / 4);
      area += a.size.width * a.size.height;
      for (std::size_t j = i + 1; j < leaves.size(); ++j) {
        graphene_rect_t b, overlap;
        gsk_render_node_get_bounds(leaves[j], &b);
        // Touching edges are allowed; only an intersection with positive width and height counts
        // as overlap.
        EXPECT_FALSE(graphene_rect_intersection(&a, &b, &overlap) && overlap.size.width > 0 && overlap.size.height > 0);
      }
    }
    EXPECT_LT(area, width * height / 2);
    gsk_render_node_unref(node);
  }
  // Releases the reference taken on the first frame.
  gsk_render_node_unref(kept);
}

TEST(StarParticles, StarsAreNotSteppedWhileTheyCannotBeSeen) {
  ZORVEL_ASSERT_DISPLAY();
  ZRVRegisterControlTypes();
  GtkWidget* widget =
      GTK_WIDGET(g_object_new(g_type_from_name("ZRVParticlesStarsImageView"), "image-name", "nature_forest", nullptr));
  // The size request gives the view its 375 by 175 inside the box, below the spacer.
  gtk_widget_set_size_request(widget, 375, 175);
  ZRVParticlesStarsImageView* view = ZRVParticlesStarsImageView::fromWidget(widget);
  // The view below a tall spacer in a scrolled window showing 100 pixels: out of sight.
  GtkWidget* column = gtk_box_new(GTK_ORIENTATION_VERTICAL, 0);
  GtkWidget* spacer = gtk_box_new(GTK_ORIENTATION_VERTICAL, 0);
  gtk_widget_set_size_request(spacer, 375, 400);
  gtk_box_append(GTK_BOX(column), spacer);
  gtk_box_append(GTK_BOX(column), widget);
  GtkWidget* scrolled = gtk_scrolled_window_new();
  gtk_scrolled_window_set_child(GTK_SCROLLED_WINDOW(scrolled), column);
  // The spacer puts the view at y 400, below the 100 pixels the scrolled window shows.
  GtkWidget* window = zorvel::test::showInWindow(scrolled, 375, 100);
  ASSERT_TRUE(window);
  view->fire(3);
  const ZRVStarEmitter* emitter = view->emitter();
  platform::RunLoop::main().runFor(0.3);
  // Exactly zero: not a single step may run in the 0.3 s out of sight.
  EXPECT_EQ(emitter->elapsed(), 0) << "stepped while scrolled out of sight";

  GtkAdjustment* adjustment = gtk_scrolled_window_get_vadjustment(GTK_SCROLLED_WINDOW(scrolled));
  // Scrolling by 400 brings the view's top into the 100 visible pixels, which must restart
  // stepping.
  gtk_adjustment_set_value(adjustment, 400);
  EXPECT_TRUE(platform::runMainLoopUntil([&] { return emitter->elapsed() > 0.1; }, 5)) << "not stepped in sight";

  // Hiding the window must stop stepping, so elapsed stays where it was at this point.
  gtk_widget_set_visible(window, false);
  const double hidden = emitter->elapsed();
  platform::RunLoop::main().runFor(0.3);
  EXPECT_EQ(emitter->elapsed(), hidden) << "stepped while its window was hidden";
  gtk_window_destroy(GTK_WINDOW(window));
}

}  // namespace
