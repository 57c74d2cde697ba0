// Writes the manual page of hbcal-virtual-unit from its template, with the OPTIONS section made
// from the program's own option table, so that the page lists exactly what the program accepts.
//   hbcal-vunit-man TEMPLATE OUTPUT   (the template's line ".\" OPTIONS-TABLE" is replaced)
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>

#include "vunit/command_line.h"

int main(int argc, char** argv) {
  if (argc != 3) {
    std::cerr << "usage: hbcal-vunit-man TEMPLATE OUTPUT\n";
    return 2;
  }
  std::ifstream in(argv[1]);
  std::ostringstream page;
  bool replaced = false;
  for (std::string line; std::getline(in, line);) {
    if (line == ".\\\" OPTIONS-TABLE") {
      page << vunit::ManPageOptions();
      replaced = true;
    } else {
      page << line << '\n';
    }
  }
  if (!in.eof() || !replaced) {
    std::cerr << "hbcal-vunit-man: " << argv[1] << (replaced ? ": cannot be read\n" : ": no OPTIONS-TABLE line\n");
    return 1;
  }
  std::ofstream out(argv[2]);
  out << page.str();
  return out.flush() ? 0 : 1;
}
