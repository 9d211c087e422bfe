#pragma once

// How the crash kit shows a question to the user without linking an interface toolkit: the
// application hands the kit a presenter (a message dialog of its toolkit), and the kit asks it
// with a title, a message and its buttons. Without a presenter the kit logs the question instead.
//
// Failure: a presenter that cannot show the question answers as if the last button (the cancel
// button in the kit's questions) was pressed.
//
// Threads: present is called on the main thread; the presenter calls `completion` once, on the
// main thread, with the index of the pressed button in `buttons`.

#include <cstddef>
#include <functional>
#include <string>
#include <vector>

class BBXPromptPresenter {
 public:
  virtual ~BBXPromptPresenter() = default;
  virtual void present(const std::string& title, const std::string& message, const std::vector<std::string>& buttons,
                       std::function<void(std::size_t pressed)> completion) = 0;
};
