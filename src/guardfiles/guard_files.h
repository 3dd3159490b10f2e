// The data folder's guard files and alert log: the one header their users include. Each room of
// the module keeps one job: the folder (data_folder.h), the files' texts and parsers
// (file_texts.h), loading and damage (loading.h), saving and the unsaved list (saving.h), and the
// alert log (alert_log.h).
#pragma once

#include "src/guardfiles/alert_log.h"
#include "src/guardfiles/data_folder.h"
#include "src/guardfiles/file_texts.h"
#include "src/guardfiles/loading.h"
#include "src/guardfiles/saving.h"
