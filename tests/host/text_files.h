/*
 * Passes whole files as strings in binary mode, so line ends stay as they are; a file that cannot
 * be opened reads as an empty string.
 */
#pragma once

// Files and output the host tests read and write, as text.

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

inline std::string readFile(const std::string& strPath)
{
    std::ifstream in(strPath, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

inline void writeFile(const std::string& strPath, const std::string& strText)
{
    std::ofstream out(strPath, std::ios::binary);
    out << strText;
}

// A final newline adds no empty line: "a\n\nb\n" gives "a", "" and "b".
inline std::vector<std::string> lines(const std::string& strText)
{
    std::vector<std::string> out;
    std::istringstream in(strText);
    std::string strLine;
    while (std::getline(in, strLine))
        out.push_back(strLine);
    return out;
}
