#pragma once
// Helpers of the tests that run Qt windows on the offscreen platform.
#include <functional>
#include <string>

class QWidget;

namespace korvel::test {

// Keeps the main thread's event loop running until done answers true.
void RunEventsUntil(const std::function<bool()>& done);

// Saves a picture of the widget as <name>.png in the screenshot folder for review.
void SaveScreenshot(QWidget* w, const std::string& name);

}  // namespace korvel::test
