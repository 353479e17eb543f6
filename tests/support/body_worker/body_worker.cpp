// Serves article bodies as the launcher's program does when started as a body worker.

#include <unistd.h>

#include "app/model/body_worker_main.h"

int main() { return mirval::app::run_update_body_worker(STDIN_FILENO, STDOUT_FILENO); }
