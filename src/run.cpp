/*
 * Defines the one run_state object that run.h declares extern.
 */
#include "run.h"

run_state run;
