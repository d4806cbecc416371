/*
 * Builds error values as immutable nodes held through shared pointers, each holding a text, the
 * node of its cause, a kind and a code. A default Error holds no node, so every accessor falls
 * back to empty text, `other` and 0. Is and Code walk the cause chain node by node. FormatError
 * fills a format from its arguments, and the error of a "%w" becomes the cause.
 */
#include "error.h"

#include "decimal.h"

namespace quessel {

namespace {
// Text returns a reference, so an Error without a node needs one lasting empty string to refer to.
const std::string& emptyText() {
  static const std::string empty;
  return empty;
}
}  // namespace

Error::Error(std::string text)
    : node_(std::make_shared<Node>(
          Node{std::move(text), nullptr, ErrorKind::other, 0})) {}

Error::Error(std::string text, Error cause)
    : node_(std::make_shared<Node>(Node{std::move(text), std::move(cause.node_),
                                        ErrorKind::other, 0})) {}

Error::Error(std::string text, ErrorKind kind, uint32_t code)
    : node_(
          std::make_shared<Node>(Node{std::move(text), nullptr, kind, code})) {}

const std::string& Error::Text() const {
  return node_ ? node_->text : emptyText();
}

// A missing cause passes a null node to the private constructor, which gives "no error".
Error Error::Cause() const { return node_ ? Error(node_->cause) : Error(); }

ErrorKind Error::Kind() const { return node_ ? node_->kind : ErrorKind::other; }

bool Error::Is(const Error& target) const {
  // A "no error" target matches only "no error"; otherwise nodes are compared by address, so two
  // errors with equal text never match.
  if (!target.node_) return !node_;
  for (const Node* n = node_.get(); n != nullptr; n = n->cause.get()) {
    if (n == target.node_.get()) return true;
  }
  return false;
}

uint32_t Error::Code() const {
  // The first nonzero code outward wins: Errorf("open: %w", e), with e holding code 2, gives 2.
  for (const Node* n = node_.get(); n != nullptr; n = n->cause.get()) {
    if (n->code != 0) return n->code;
  }
  return 0;
}

const Error& ErrEOF() {
  static const Error eof("EOF");
  return eof;
}

const Error& ErrUnexpectedEOF() {
  static const Error unexpected("unexpected EOF");
  return unexpected;
}

Error FormatError(std::string_view format, const FormatArg* args,
                  size_t count) {
  std::string text;
  text.reserve(format.size() + 32);
  Error cause;
  size_t next = 0;
  for (size_t i = 0; i < format.size(); ++i) {
    char c = format[i];
    if (c != '%' || i + 1 == format.size()) {
      text.push_back(c);
      continue;
    }
    char verb = format[i + 1];
    if (verb == '%') {
      text.push_back('%');
      ++i;
      continue;
    }
    // An unknown verb or a missing argument copies only the '%'; the verb byte follows as plain
    // text on the next pass, so "%x" stays "%x".
    if ((verb != 'd' && verb != 's' && verb != 'w') || next == count) {
      text.push_back(c);
      continue;
    }
    const FormatArg& arg = args[next++];
    ++i;
    // The argument's kind decides what is written, whatever the verb; the verb matters only for an
    // Error, where "%w" also sets the cause, the last such one winning.
    switch (arg.kind_) {
      case FormatArg::kInt:
        AppendDecimal(text, arg.int_);
        break;
      case FormatArg::kUint:
        AppendDecimalUnsigned(text, arg.uint_);
        break;
      case FormatArg::kText:
        text.append(arg.text_);
        break;
      case FormatArg::kError:
        text.append(arg.error_->Text());
        if (verb == 'w') cause = *arg.error_;
        break;
    }
  }
  if (cause) return Error(std::move(text), std::move(cause));
  return Error(std::move(text));
}

}  // namespace quessel
