// Serves article bodies as the launcher's program does when started as a body worker.
// Started with "--as-launcher" it plays the launcher instead: every line it reads is a body,
// rendered by a worker started as the launcher starts it, from this program's own image
// (which serves bodies when started with the worker's argument); it answers each with a line
// of the first block's text, a tab and how the render ended.

#include <unistd.h>

#include <iostream>
#include <string>
#include <string_view>

#include "app/model/body_worker.h"
#include "app/model/body_worker_main.h"

int main(int argc, char** argv) {
  if (argc == 2 && std::string_view(argv[1]) == "--as-launcher") {
    mirval::app::BodyWorker worker;
    for (std::string line; std::getline(std::cin, line);) {
      const mirval::app::UpdateBody body = worker.render(std::nullopt, line);
      std::cout << (body.blocks.empty() ? std::string() : body.blocks[0].text) << '\t'
                << static_cast<int>(worker.last_end()) << std::endl;
    }
    return 0;
  }
  return mirval::app::run_update_body_worker(STDIN_FILENO, STDOUT_FILENO);
}
