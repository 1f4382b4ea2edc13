#pragma once

// Everything a page needs: the view builders, the host that rebuilds them, the driver and
// dump for tests, and the renderer.
//
//   class FansPage {
//   public:
//       explicit FansPage(FanModel& model) : model_(model) {}
//       ui::View body() const {
//           using namespace ui;
//           return Form({
//               Section("Fans", {
//                   Toggle("Show speed in the menu bar", model_.showSpeed(),
//                          [this](bool on) { model_.setShowSpeed(on); })
//                       .detail("Next to the fan icon."),
//                   Picker("Unit", model_.unit(), {{"c", "Celsius"}, {"f", "Fahrenheit"}},
//                          [this](const std::string& tag) { model_.setUnit(tag); }),
//               }),
//           });
//       }
//   };
//
//   ui::ViewHost host([&] { return page.body(); });
//   host.watch(model.settings);                 // rebuilt after each real change
//   ui::ViewDriver(host).toggle("Show speed in the menu bar");
//   ui::dumpTree(host.root());                  // what the page shows, as text
//   ui::writePNG(host.root(), {.size = {570, 500}, .windowTitle = "Fans"}, "fans.png");

#include "platform/ui/Renderer.hpp"
#include "platform/ui/View.hpp"
#include "platform/ui/ViewDriver.hpp"
#include "platform/ui/ViewDump.hpp"
#include "platform/ui/ViewHost.hpp"
