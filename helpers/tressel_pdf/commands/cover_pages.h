#pragma once

#include "command_line/command_line.h"
#include "input/pdf_files.h"

namespace tressel::pdfhelper {

// validate-ingredients: whether a PDF or text file can serve as a custom
// cover; refusals use the "INGREDIENTS_*" codes.
Json validateIngredients(const CommandLine& line);

// wrapper: a cover PDF made of the cover file's pages (a text file is set
// in type first), with the sealed file embedded under its name.
Json composeWrapper(const CommandLine& line);

}  // namespace tressel::pdfhelper
