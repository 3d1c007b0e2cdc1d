// Style and script blocks of the answer cards: carousels, flipping cards with their header bar,
// buttons and badges, the card sizing functions and the per-card initialisation calls.
//
// The blocks are inserted again each time a card grid re-renders (once per streamed sentence), so
// everything in them must survive running twice: the constant is a `var`, the functions are plain
// declarations, and a carousel is set up once (its root is marked when done).
#include "cards.hpp"

namespace kestrum::dremont::cards {

namespace {

// Supplies the HTML text of the answer cards to Python: constant style and script blocks, and
// short generated scripts that size one card. The generated scripts call functions of the sizing
// block, so that block must already have run in the page, and they find their card by the ids
// myCard and cardContainer plus its suffix. Python values are read first, then the text is built
// without the GIL. In the carousel, fitSlides swaps the 1200px slide width for the viewport's; on
// resize it must precede moveTo, which multiplies the index by the measured width: index 2 at
// 500px gives translateX(-1000px).
constexpr std::string_view kCarouselStyles = R"HTML(
<style>
.carousel-container {
  width: 100%;
  box-sizing: border-box;
  padding: 8px;
  border-radius: 14px;
  border: 1px solid var(--dw-card-border, #cfe0eb);
  box-shadow: 0 8px 22px var(--dw-card-shadow, rgba(19, 49, 67, 0.08));
  background: linear-gradient(180deg, var(--dw-carousel-header-from, #f6fafc), var(--dw-carousel-header-to, #eef5f8));
  position: relative;
}
.carousel-viewport {
  width: 100%;
  overflow: hidden;
  border-radius: 12px;
  contain: inline-size;
}
.carousel-track {
  display: flex;
  flex-direction: row;
  width: fit-content;
  transition: transform 0.5s ease-in-out;
}
.carousel-slide {
  flex-shrink: 0;
  width: 1200px;
  height: 100%;
  box-sizing: border-box;
  text-align: start;
  display: flex;
  flex-direction: column;
  justify-content: center;
}
.carousel-nav-button {
  position: absolute;
  top: 0;
  display: none;
  padding: 3px 5px;
  border-radius: 999px;
  z-index: 10;
  font-size: 1em;
  line-height: 1;
  margin: 1px;
  cursor: pointer;
  border: 1px solid var(--dw-carousel-btn-border, #b8d0e0);
  background-color: var(--dw-carousel-btn-bg, #ffffff);
  color: var(--dw-carousel-btn-text, #456277);
  box-shadow: 0 2px 5px var(--dw-card-shadow, rgba(26, 54, 73, 0.08));
  transition: background-color 0.2s ease;
}
.carousel-nav-button:hover {
  background-color: var(--dw-carousel-active-bg, #eaf5ff);
  border-color: var(--dw-carousel-active-border, #8eb3ca);
  color: var(--dw-carousel-active-text, #194f6f);
}
.carousel-prev-button { left: 1px; }
.carousel-next-button { right: 1px; }
</style>
<script>
// Sets up one carousel root; true once its buttons are wired. A root met while the page is still
// being parsed may not have its buttons yet: it is left unmarked and set up on a later run.
function initCarousel(root) {
  var track = root.querySelector('.carousel-track');
  if (!track) return false;
  var viewport = root.querySelector('.carousel-viewport');
  var slides = Array.prototype.slice.call(track.children);
  var prevButton = root.querySelector('.carousel-prev-button');
  var nextButton = root.querySelector('.carousel-next-button');
  function fitSlides() {
    var width = (viewport || root).clientWidth;
    if (width > 0) {
      for (var i = 0; i < slides.length; i++) slides[i].style.width = width + 'px';
    }
  }
  fitSlides();
  var labels = slides.map(function (slide) {
    return (slide.getAttribute('data-slide-label') || '').trim();
  });
  if (!prevButton || !nextButton || slides.length === 0) return false;
  var current = 0;
  function setTip(button, index) {
    var tip = index >= 0 && index < labels.length ? labels[index] : '';
    button.title = tip;
    button.setAttribute('aria-label', tip);
  }
  function showButton(button, visible) {
    button.disabled = !visible;
    button.style.display = visible ? 'inline-block' : 'none';
  }
  function moveTo(index) {
    current = index;
    var width = slides[0].offsetWidth;
    track.style.transform = 'translateX(' + (-index * width) + 'px)';
    showButton(prevButton, index > 0);
    showButton(nextButton, index < slides.length - 1);
    setTip(prevButton, index - 1);
    setTip(nextButton, index + 1);
  }
  moveTo(0);
  nextButton.addEventListener('click', function () {
    if (current < slides.length - 1) moveTo(current + 1);
  });
  prevButton.addEventListener('click', function () {
    if (current > 0) moveTo(current - 1);
  });
  window.addEventListener('resize', function () {
    fitSlides();
    moveTo(current);
  });
  return true;
}
function runCarouselInit() {
  var roots = document.querySelectorAll('[data-carousel]');
  for (var i = 0; i < roots.length; i++) {
    var root = roots[i];
    if (root.dataset.carouselInitialized === '1') continue;
    if (initCarousel(root)) root.dataset.carouselInitialized = '1';
  }
}
if (document.readyState === 'loading') {
  document.addEventListener('DOMContentLoaded', runCarouselInit, { once: true });
}
setTimeout(runCarouselInit, 0);
</script>
)HTML";

// Both faces are positioned absolutely, so their content does not stretch the container; its
// height comes from --card-height, which _dwSetCardSize writes, and stays at least 200px until
// then. The back is turned by 180 degrees and the flipped card by another 180, so its text reads
// the right way round. The back has display none until the card carries is-flipped. Hidden header
// buttons also drop pointer events, so that an invisible button cannot be clicked. The !important
// hover colours win over inline button styles. An indicator marked dw-indicator-nongreen shows
// without hovering.
constexpr std::string_view kFlippingCardStyles = R"HTML(
<style>
.container {
  width: var(--card-width, 100%);
  min-height: var(--card-height, 200px);
  min-width: 300px;
  position: relative;
  perspective: 1000px;
  transition: width 0.3s ease-in-out, height 0.8s ease-in-out;
  overflow-y: auto;
  border: 1px solid var(--dw-card-border, #cfe0eb);
  border-radius: 16px;
  box-shadow: 0 10px 28px var(--dw-card-shadow, rgba(18, 47, 64, 0.10));
  background: var(--dw-card-bg, #ffffff);
  color: var(--dw-text-primary, #0f172a);
}
.dw-card-header {
  position: sticky;
  top: 0;
  z-index: 4;
  width: 100%;
  height: 24px;
  min-height: 24px;
  box-sizing: border-box;
  overflow: hidden;
  display: flex;
  flex-direction: row;
  justify-content: flex-start;
  align-items: center;
  padding: 2px 12px;
  background: linear-gradient(180deg, var(--dw-card-header-from, #f5fbff), var(--dw-card-header-to, #eff8ff));
}
.dw-card-buttons {
  display: inline-flex;
  flex-wrap: wrap;
  gap: 6px;
  opacity: 0;
  pointer-events: none;
  transition: opacity 0.2s;
}
.container:hover .dw-card-buttons,
.dw-card-header:hover .dw-card-buttons {
  opacity: 1;
  pointer-events: auto;
}
.dw-card-buttons button:hover {
  background: var(--dw-btn-hover-bg, #ffffff) !important;
  border-color: #4096ff !important;
  color: #4096ff !important;
}
.dw-answer-indicator {
  opacity: 0;
  transition: opacity 0.2s;
}
.container:hover .dw-answer-indicator,
.dw-card-header:hover .dw-answer-indicator,
.dw-answer-indicator.dw-indicator-nongreen {
  opacity: 1;
}
.card {
  width: 100%;
  height: 100%;
  position: relative;
  transform-style: preserve-3d;
  transition: transform 0.8s ease-in-out;
}
.card.is-flipped {
  transform: rotateY(180deg);
}
.front,
.back {
  position: absolute;
  width: 100%;
  min-height: 100%;
  box-sizing: border-box;
  border-radius: 0 0 16px 16px;
  box-shadow: none;
  -webkit-backface-visibility: hidden;
  backface-visibility: hidden;
  background: var(--dw-card-bg, #ffffff);
  color: var(--dw-text-primary, #0f172a);
}
.front {
  display: flex;
  flex-direction: column;
}
.back {
  transform: rotateY(180deg);
  min-height: 1px;
  display: none;
}
.card.is-flipped .back {
  display: block;
}
.back-content {
  margin-top: 0;
  padding: 10px 14px 14px;
  border-top: 1px solid var(--dw-card-back-border, #e2eef6);
  background: var(--dw-card-back-bg, #f8fcff);
  color: var(--dw-text-primary, #0f172a);
}
.back-content p {
  margin-bottom: 1em;
}
.back-content ul {
  padding-left: 20px;
  list-style-type: disc;
}
</style>
)HTML";

// A face's size is the largest single offset among it and its descendants, not a sum.
// _dwMeasureFace shows the face invisibly to measure it and restores the inline styles in a
// finally block, priorities included. For a face 900 high and 700 wide under a 24px header,
// maximize sets 934 by 700, minimize caps at 500 by 300 and sets 534 by 300, and optimize in a
// 1000px window without a smaller scrolling ancestor sets 800 + 24 + 10 = 834 and leaves the width
// alone. A zero measurement falls back to 500 by 300. flipCard toggles the class before sizing,
// because the class decides which face is measured.
constexpr std::string_view kResizingScripts = R"HTML(
<script>
var CARD_HEIGHT_SAFETY_MARGIN_PX = 10;
function isCardFlipped(id) {
  var card = document.getElementById('myCard' + id);
  if (!card) {
    console.error('CardElement not found.');
    return false;
  }
  return card.classList.contains('is-flipped');
}
function _dwLargestOffset(element, property) {
  if (!element) return 0;
  var largest = 0;
  var value = element[property];
  if (isFinite(value) && value > 0) largest = value;
  var all = element.getElementsByTagName('*');
  for (var i = 0; i < all.length; i++) {
    value = all[i][property];
    if (isFinite(value) && value > largest) largest = value;
  }
  return largest;
}
function getMaxContentWidth(element) {
  return _dwLargestOffset(element, 'offsetWidth');
}
function getMaxContentHeight(element) {
  return _dwLargestOffset(element, 'offsetHeight');
}
function _dwCardHeaderHeight(id) {
  var container = document.getElementById('cardContainer' + id);
  var header = container ? container.querySelector('.dw-card-header') : null;
  return header ? header.offsetHeight : 0;
}
function _dwCardFace(id) {
  var flipped = isCardFlipped(id);
  var card = document.getElementById('myCard' + id);
  var face = card ? card.querySelector(flipped ? '.back' : '.front') : null;
  if (!face) {
    console.error('FacingSize element not found.');
    return null;
  }
  return { element: face, flipped: flipped };
}
function _dwMeasureFace(face) {
  var style = face.element.style;
  var display = style.getPropertyValue('display');
  var displayPriority = style.getPropertyPriority('display');
  var visibility = style.getPropertyValue('visibility');
  var visibilityPriority = style.getPropertyPriority('visibility');
  var size = { height: 0, width: 0 };
  try {
    style.setProperty('display', face.flipped ? 'block' : 'flex', 'important');
    style.setProperty('visibility', 'hidden', 'important');
    size.height = getMaxContentHeight(face.element);
    size.width = getMaxContentWidth(face.element);
  } finally {
    if (display) style.setProperty('display', display, displayPriority); else style.removeProperty('display');
    if (visibility) style.setProperty('visibility', visibility, visibilityPriority); else style.removeProperty('visibility');
  }
  return size;
}
function _dwFallbackSize(face, size) {
  if (!(size.height > 0)) size.height = face.element.offsetHeight > 0 ? face.element.offsetHeight : 500;
  if (!(size.width > 0)) size.width = face.element.offsetWidth > 0 ? face.element.offsetWidth : 300;
  return size;
}
function _dwSetCardSize(id, height, width) {
  var container = document.getElementById('cardContainer' + id);
  if (!container) return;
  if (height !== null) container.style.setProperty('--card-height', height + 'px');
  if (width !== null) container.style.setProperty('--card-width', width + 'px');
}
function maximizeCardSize(id) {
  var face = _dwCardFace(id);
  if (!face) return;
  var header = _dwCardHeaderHeight(id);
  var size = _dwFallbackSize(face, _dwMeasureFace(face));
  _dwSetCardSize(id, size.height + header + CARD_HEIGHT_SAFETY_MARGIN_PX, size.width);
}
function minimizeCardSize(id) {
  var face = _dwCardFace(id);
  if (!face) return;
  var header = _dwCardHeaderHeight(id);
  var size = _dwMeasureFace(face);
  size.height = Math.min(size.height, 500);
  size.width = Math.min(size.width, 300);
  size = _dwFallbackSize(face, size);
  _dwSetCardSize(id, size.height + header + CARD_HEIGHT_SAFETY_MARGIN_PX, size.width);
}
function optimizeCardSizeInViewPort(id) {
  var view = window;
  try {
    if (window.parent && window.parent !== window && window.parent.innerHeight > 0) view = window.parent;
  } catch (e) {
    view = window;
  }
  var viewHeight = view.innerHeight;
  var viewWidth = view.innerWidth;
  var container = document.getElementById('cardContainer' + id);
  var availableHeight = null;
  var availableWidth = null;
  for (var node = container ? container.parentElement : null; node && node !== document.body; node = node.parentElement) {
    var computed = window.getComputedStyle(node);
    var overflow = computed.overflowY;
    if ((overflow === 'auto' || overflow === 'scroll') && node.clientHeight > 0 && node.clientHeight < viewHeight) {
      availableHeight = node.clientHeight - (parseFloat(computed.paddingTop) || 0) - (parseFloat(computed.paddingBottom) || 0);
      availableWidth = node.clientWidth - (parseFloat(computed.paddingLeft) || 0) - (parseFloat(computed.paddingRight) || 0);
      break;
    }
  }
  var header = _dwCardHeaderHeight(id);
  var face = _dwCardFace(id);
  if (!face) return;
  var size = _dwMeasureFace(face);
  size.height = Math.min(size.height, 0.8 * viewHeight);
  if (availableHeight !== null) size.height = Math.min(size.height, Math.max(0, availableHeight - header));
  size.width = Math.min(size.width, 0.7 * viewWidth);
  if (availableWidth !== null) size.width = Math.min(size.width, availableWidth);
  size = _dwFallbackSize(face, size);
  _dwSetCardSize(id, size.height + header + CARD_HEIGHT_SAFETY_MARGIN_PX, null);
}
function increaseCardWidth(id) {
  var card = document.getElementById('myCard' + id);
  if (!card) {
    console.error('CardElement not found.');
    return;
  }
  _dwSetCardSize(id, null, card.offsetWidth * 1.30);
}
function reduceCardWidth(id) {
  var card = document.getElementById('myCard' + id);
  if (!card) {
    console.error('front not found.');
    return;
  }
  _dwSetCardSize(id, null, card.offsetWidth / 1.30);
}
function flipCard(id) {
  var card = document.getElementById('myCard' + id);
  if (card) card.classList.toggle('is-flipped');
  else console.error('CardElement not found.');
  optimizeCardSizeInViewPort(id);
  if (card && window.Plotly && window.Plotly.Plots) {
    [0, 200, 700].forEach(function (delay) {
      setTimeout(function () {
        var charts = card.querySelectorAll('.plotly-graph-div');
        for (var i = 0; i < charts.length; i++) {
          try {
            var pending = window.Plotly.Plots.resize(charts[i]);
            if (pending && pending.catch) pending.catch(function () {});
          } catch (e) {}
        }
      }, delay);
    });
  }
}
</script>
)HTML";

}  // namespace

// The view points at a constant with static storage, so it stays valid for the whole run and
// callers need not copy it.
std::string_view carousel_styles() { return kCarouselStyles; }
std::string_view flipping_card_styles() { return kFlippingCardStyles; }
// This block has to be in the page before the output of initialization_scripts, whose calls use
// its functions by name.
std::string_view flipping_card_resizing_scripts() { return kResizingScripts; }

// Builds one script element per requested action and returns an empty string when none is set. The
// id is used in two ways: as a bare number argument, and as the tail of a quoted element id. Both
// reach the same element because the JavaScript side appends the number to 'myCard' again: id 7
// gives optimizeCardSizeInViewPort(7) and a lookup of 'myCard7'. It touches no Python object, so
// it can run with the GIL released.
std::string initialization_scripts(std::string_view id, const InitActions& actions) {
    std::string out;
    // The first call runs as soon as the script does, so the card's markup must come before it.
    // Unlike the timers it does not look for the card first, and a missing card is reported on the
    // console.
    if (actions.optimize) {
        out += "<script>optimizeCardSizeInViewPort(";
        out += id;
        out += ");";
        // A timer finds its card gone when the page replaced its content meanwhile (a chat streaming
        // its answers again): such a card has nothing to size, and nothing is wrong.
        for (const char* delay : {"0", "200", "700"}) {
            // Each timer measures again, which picks up content that grew after the first call.
            // The id is written into the function body, so each timer keeps its own card when
            // several cards are inserted together.
            out += " setTimeout(function () { if (document.getElementById('myCard";
            out += id;
            out += "')) optimizeCardSizeInViewPort(";
            out += id;
            out += "); }, ";
            out += delay;
            out += ");";
        }
        // The element is closed after the loop: the immediate call and the three timers share one
        // script.
        out += "</script>";
    }
    // Written after the optimize block, so with both flags set this call runs second and replaces
    // the height the immediate optimize call gave. It also sets a width, which optimizing never
    // does.
    if (actions.minimize) {
        out += "<script>minimizeCardSize(";
        out += id;
        out += ");</script>";
    }
    // As the last block it overrides a minimize before it, in height and width. When optimize is
    // set too, its later timers write the height again and leave this width in place, so the flags
    // are not independent of each other.
    if (actions.maximize) {
        out += "<script>maximizeCardSize(";
        out += id;
        out += ");</script>";
    }
    return out;
}

// Membership follows Python's `in`, so the container's type decides the match: a list compares its
// items, a dict its keys, and a str looks for a substring. Names other than the three are ignored,
// and an empty container leaves all flags false. The GIL must be held.
InitActions read_actions(const py::handle& actions) {
    InitActions out;
    auto member = [&](const char* action) {
        // The result has three outcomes: 1 for found, 0 for not found, and -1 with a Python error
        // set, for instance when the value is None and supports no membership test.
        int found = PySequence_Contains(actions.ptr(), py::str(action).ptr());
        // The pending Python error must leave as an exception here; otherwise -1 would pass for
        // "not found" and the error would stay set.
        if (found < 0) throw py::error_already_set();
        return found == 1;
    };
    // The container is searched three times, so it must allow repeated reads. A generator would be
    // used up: if it yields "maximize card" and then "optimize card", this first search consumes
    // both and the maximize search finds nothing.
    out.optimize = member("optimize card");
    out.minimize = member("minimize card");
    out.maximize = member("maximize card");
    return out;
}

// The functions take a `view` argument that they do not read; Python callers must still pass it,
// as it has no default.
void bind_card_styles(py::module_& m) {
    // The length is passed along with the pointer, so the text does not depend on a terminating
    // zero. Each call makes a new Python str from the constant.
    m.def(
        "dw_render_carousel_styles", [](py::object) { return py::str(kCarouselStyles.data(), kCarouselStyles.size()); },
        py::arg("view"), "The style and script blocks of the card carousels.");
    m.def(
        "dw_render_flipping_card_styles",
        [](py::object) { return py::str(kFlippingCardStyles.data(), kFlippingCardStyles.size()); }, py::arg("view"),
        "The style block of the flipping cards, their header bar, buttons and badges.");
    m.def(
        "dw_render_flipping_card_resizing_scripts",
        [](py::object) { return py::str(kResizingScripts.data(), kResizingScripts.size()); }, py::arg("view"),
        "The script block of the card functions (flip, resize, size to the viewport).");
    // One list object, made at binding time, serves every call that leaves out `actions`. That
    // works because read_actions does not change it; code that modified it would alter the default
    // for later calls.
    py::list default_actions;
    default_actions.append("optimize card");
    m.def(
        "dw_render_flipping_card_initialization_scripts",
        [](py::object, py::object id_unique_suffix, py::object actions) {
            // The Python reads come first, while the GIL is held. A failing membership test
            // therefore raises before the id is converted and before any text is built.
            const InitActions wanted = read_actions(actions);
            const std::string id = str_utf8(id_unique_suffix);
            std::string out;
            {
                // From here to the closing brace only C++ values are used: `id` and `wanted` are
                // already copies. `out` is declared outside the block so that it outlives it.
                py::gil_scoped_release release;
                out = initialization_scripts(id, wanted);
            }
            // The guard has ended by now and the GIL is held again, which creating the Python
            // string requires.
            return to_py(out);
        },
        py::arg("view"), py::arg("id_unique_suffix"), py::arg("actions") = default_actions,
        "The script blocks that size one card once it is inserted: \"optimize card\", \"minimize card\" and "
        "\"maximize card\", in that order, each when it is in `actions`.");
}

}  // namespace kestrum::dremont::cards
