// Keeps a line edit's text within a number of bytes of the local encoding, the size of the
// field it is sent in. Input that would not fit is cut back, whole characters only, starting
// with what was just inserted before the cursor; so a paste keeps the part that fits.
#pragma once

#include <QValidator>
#include <cstddef>

class TByteLimitValidator : public QValidator {
 public:
  TByteLimitValidator(int max_bytes, QObject* parent);

  State validate(QString& input, int& pos) const override;

 private:
  std::size_t max_bytes_;
};
