// The script of the overview and progress pages: the background layer, the round boxes and the
// skinned buttons. It calls nothing of the host; the pages' own links and buttons do.

function initDoc() {
  var layer = document.getElementById('backgroundLayer');
  function sizeLayer() {
    if (layer) layer.style.height = window.innerHeight + 'px';
  }
  sizeLayer();
  window.addEventListener('resize', sizeLayer);
  var boxes = document.querySelectorAll('table.roundImgContentBox');
  for (var i = 0; i < boxes.length; i++) handleRoundBoxResize(boxes[i]);
  // The engine has no resize event on elements: observe the boxes instead.
  if (window.ResizeObserver) {
    var observer = new ResizeObserver(function (entries) {
      for (var j = 0; j < entries.length; j++) handleRoundBoxResize(entries[j].target);
    });
    for (var k = 0; k < boxes.length; k++) observer.observe(boxes[k]);
  }
}

function initOverview() {}

// Stretches the pictures of a round box's header and footer over their cells.
function handleRoundBoxResize(box) {
  var cells = box.querySelectorAll('td.roundImgContentBoxImg');
  for (var i = 0; i < cells.length; i++) cells[i].style.backgroundSize = '100% 100%';
}

function handleBodyMouseUp() {}

// Keyboard cues from the host: the access keys are underlined while the keyboard is in use.
function setAccelChars(shown) {
  var keys = document.querySelectorAll('[accelchar="true"]');
  for (var i = 0; i < keys.length; i++) keys[i].style.textDecoration = shown ? 'underline' : 'none';
}
function showAccelChars() { setAccelChars(true); }
function hideAccelChars() { setAccelChars(false); }

// Skinned buttons: state "def", "hot", "dwn" or "dis", drawn by nine pictures of the image path.
var zvPressedButton = null, zvReturnState = 'def';

function zvEnabled(btn) {
  return btn.getAttribute('enabled') == 'true';
}

function zvSetState(btn, state) {
  btn.setAttribute('state', state);
  var style = btn.getAttribute('ZVButtonStyle');
  var parts = ['tl', 'tm', 'tr', 'ml', 'mm', 'mr', 'bl', 'bm', 'br'];
  for (var i = 0; i < parts.length; i++) {
    var cell = document.getElementById(btn.id + '.' + parts[i]);
    if (cell) cell.style.backgroundImage = 'url(' + imgPath + 'btn_' + style + '_' + state + '_' + parts[i] + '.png)';
  }
  var text = document.getElementById(btn.id + '.text');
  if (text) {
    var extra = text.className.split(' ').slice(1).join(' ');
    text.className = (btn.getAttribute('captionClass_' + state) || '') + (extra ? ' ' + extra : '');
    text.style.cssText = btn.getAttribute('captionStyle_' + state) || '';
  }
}

function zvShiftCaption(btn, by) {
  var text = document.getElementById(btn.id + '.text');
  if (text) {
    text.style.position = 'relative';
    text.style.left = by + 'px';
    text.style.top = by + 'px';
  }
}

function handleZVBtnMouseEnter(btn) {
  if (zvPressedButton != btn && zvEnabled(btn)) zvSetState(btn, 'hot');
  if (zvPressedButton == btn) zvReturnState = 'hot';
}

function handleZVBtnMouseLeave(btn) {
  if (!zvEnabled(btn)) return;
  if (zvPressedButton == btn) {
    zvReturnState = 'def';
    return;
  }
  zvSetState(btn, 'def');
}

function handleZVBtnMouseDown(btn, e) {
  if (e) e.stopPropagation();
  if (!zvEnabled(btn)) return;
  zvPressedButton = btn;
  zvReturnState = 'hot';
  zvSetState(btn, 'dwn');
  zvShiftCaption(btn, 1);
}

function handleZVBtnMouseUp(btn) {
  if (zvPressedButton != btn) return;
  zvPressedButton = null;
  zvSetState(btn, zvReturnState);
  zvShiftCaption(btn, 0);
}

// A press released outside the button still returns it to its state.
document.addEventListener('mouseup', function () {
  if (zvPressedButton) handleZVBtnMouseUp(zvPressedButton);
});

function handleZVBtnFocus(text) {
  var btn = document.getElementById(text.id.replace(/\.text$/, ''));
  if (btn && zvPressedButton != btn) handleZVBtnMouseEnter(btn);
}

function handleZVBtnBlur(text) {
  var btn = document.getElementById(text.id.replace(/\.text$/, ''));
  if (btn) handleZVBtnMouseLeave(btn);
}

function handleZVBtnKeyPress(btn, e) {
  var key = e.keyCode || e.which;
  if (key != 13 && key != 32) return;
  if (e.preventDefault) e.preventDefault();
  handleZVBtnMouseDown(btn, e);
  if (zvEnabled(btn)) btn.click();
  handleZVBtnMouseUp(btn);
}
