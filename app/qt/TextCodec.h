// Conversion between the core's byte strings and Qt's text.
//
// The core handles text as bytes in the system's 8-bit encoding (on Unix Qt takes that to be
// UTF-8). Received bytes need not be valid in it; those are shown one byte per character so
// that nothing the peer or the server sent is dropped from view.
#pragma once

#include <QString>
#include <string>

// Typed text to bytes in the local encoding.
std::string ToLocalBytes(const QString& text);

// Bytes to text: valid UTF-8 sequences are decoded, every other byte becomes the Latin-1
// character of the same code.
QString FromLocalBytes(const std::string& bytes);
