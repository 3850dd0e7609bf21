// The header page's mouse and keyboard handling, and its side of the talk with the host
// (window.external). Host calls answer asynchronously: a tab change waits for the host's answer
// to HandleBeforeTabChange before it switches, and tab changes run one after another.

var lastSelectedTab = null;
var mouseOverTab = null;
var lastFocusedButton = null;
var keepHover = false;
var inButtonClick = false;
var accelCharsShown = false;
var focusRectShown = false;
var tabKeyPressed = false;
var ignoreMouseOver = false;
var tabKeyTimer = null;
var tabChanges = Promise.resolve();

function byId(id) { return id ? document.getElementById(id) : null; }
function tabsTable() { return byId('Tabs'); }
function isTabDisabled(tab) {
  var e = tab.getAttribute('enabled');
  return e === false || e === 'false' || e === 'False';
}
function tabName(tab, missing) { return tab ? tab.id : missing; }
function tabAppData(tab, missing) { return tab ? String(tab.getAttribute('appData')) : missing; }

function setStatus(prefix, e) {
  window.status = prefix + ' ScriptException. Error name: ' + e.name + '. Error message: ' + e.message;
}

// Calls a host method; its answer (a Promise) or undefined when the host cannot be reached.
function callHost(name, args) {
  var host = window.external;
  if (!host || typeof host[name] !== 'function') throw new Error('window.external.' + name + ' is not available');
  return host[name].apply(host, args);
}

function setTabState(tab, state) {
  byId(tab.id + '.l').className = 'nav_tab_' + state + '_l';
  byId(tab.id + '.m').className = 'nav_tab_' + state + '_m';
  byId(tab.id + '.r').className = 'nav_tab_' + state + '_r';
  var caption = byId(tab.id + '.Caption');
  if (caption) caption.className = 'nav_caption_' + state;
  var container = byId(tab.id + '.CaptionCont');
  if (container) container.className = 'nav_caption_' + state;
  tab.className = 'nav_tab_' + state;
}

// Runs tab changes in order, each after the one before has finished.
function queueTabChange(change) {
  tabChanges = tabChanges.then(change, change).catch(function () {});
  return tabChanges;
}

// The host's answer: false only for the text "false"; an unreachable or failing host allows.
function askBeforeTabChange(oldTab, newTab) {
  try {
    return Promise.resolve(callHost('HandleBeforeTabChange',
        [tabName(oldTab, 'NA'), tabName(newTab, 'NA'), tabAppData(oldTab, 'NA'), tabAppData(newTab, 'NA')]))
      .then(function (answer) { return String(answer) !== 'false'; }, function () { return true; });
  } catch (e) {
    return Promise.resolve(true);
  }
}

function tellAfterTabChange(oldTab, newTab) {
  try {
    Promise.resolve(callHost('HandleAfterTabChange',
        [tabName(oldTab, ''), tabName(newTab, ''), tabAppData(oldTab, ''), tabAppData(newTab, '')])).catch(function () {});
  } catch (e) {
  }
}

function selectTab(tab, focusIt) {
  var old = lastSelectedTab;
  setTabState(tab, 'selected');
  tab.setAttribute('active', 'true');
  tabsTable().setAttribute('activeTabId', tab.id);
  if (focusIt) {
    var container = byId(tab.id + '.CaptionCont');
    if (container) container.focus();
  }
  if (old && old !== tab) {
    setTabState(old, 'normal');
    old.setAttribute('active', 'false');
  }
  tellAfterTabChange(old, tab);
  lastSelectedTab = tab;
}

// The host's activation: the answer is asked for and not heeded.
function setActiveTab(activeTabId) {
  return queueTabChange(function () {
    var tab = byId(activeTabId);
    if (!tab) return;
    return askBeforeTabChange(lastSelectedTab, tab).then(function () { selectTab(tab, false); });
  });
}

function handleTabClick(tab) {
  return queueTabChange(function () {
    if (tab.getAttribute('active') === 'true' || isTabDisabled(tab)) return;
    return askBeforeTabChange(lastSelectedTab, tab).then(function (allowed) {
      if (allowed && tab.getAttribute('active') !== 'true' && !isTabDisabled(tab)) selectTab(tab, true);
    });
  });
}

function changeTabCaption(tabId, newCaption) {
  var id = tabId + '.Caption';
  var caption = byId(id);
  if (!caption) {
    alert('tab caption element not found. id:' + id);
    return;
  }
  var text = String(newCaption);
  var at = text.indexOf('&');
  var before = at < 0 ? text : text.substring(0, at);
  var key = at < 0 ? '' : text.charAt(at + 1);
  var rest = at < 0 ? '' : text.substring(at + 2);
  caption.accessKey = key;
  if (!key) caption.removeAttribute('accesskey');
  while (caption.firstChild) caption.removeChild(caption.firstChild);
  caption.appendChild(document.createTextNode(before));
  var accel = document.createElement('span');
  accel.id = id + '.accel';
  accel.setAttribute('accelchar', 'true');
  accel.style.textDecoration = accelCharsShown ? 'underline' : 'none';
  accel.appendChild(document.createTextNode(key));
  caption.appendChild(accel);
  caption.appendChild(document.createTextNode(rest));
}

function updateNavTab(tabId, tabCaption, enabled, visible) {
  changeTabCaption(tabId, tabCaption);
  var tab = byId(tabId);
  if (!tab) return;
  tab.setAttribute('enabled', String(enabled));
  var container = byId(tabId + '.CaptionCont');
  if (enabled) {
    if (container) container.setAttribute('tabindex', container.getAttribute('tabIndexCache'));
    // The selected tab keeps its look.
    setTabState(tab, tab.getAttribute('active') === 'true' ? 'selected' : 'normal');
  } else {
    if (container) container.removeAttribute('tabindex');
    setTabState(tab, 'disabled');
  }
  if (mouseOverTab) handleTabMouseEnter(mouseOverTab);
}

function setAccelCharsUnderline(on) {
  var spans = document.getElementsByTagName('span');
  for (var i = 0; i < spans.length; i++)
    if (spans[i].getAttribute('accelchar') === 'true') spans[i].style.textDecoration = on ? 'underline' : 'none';
}
function showAccelChars() { accelCharsShown = true; setAccelCharsUnderline(true); }
function hideAccelChars() { accelCharsShown = false; setAccelCharsUnderline(false); }
function showFocusRect() { focusRectShown = true; document.body.classList.remove('noFocusRect'); }
function hideFocusRect() { focusRectShown = false; document.body.classList.add('noFocusRect'); }

function handleTabMouseEnter(tab) {
  mouseOverTab = tab;
  tabsTable().setAttribute('hoveredTabId', tab.id);
  if (tab.getAttribute('active') !== 'true' && !isTabDisabled(tab)) setTabState(tab, 'hover');
}
function handleTabMouseLeave(tab) {
  mouseOverTab = null;
  if (tab.getAttribute('active') !== 'true' && !isTabDisabled(tab)) setTabState(tab, 'normal');
}
function handleTabMouseDown(tab, e) {}
function handleTabCaptionFocus(container) { var tab = byId(container.getAttribute('tabId')); if (tab) handleTabMouseEnter(tab); }
function handleTabCaptionBlur(container) { var tab = byId(container.getAttribute('tabId')); if (tab) handleTabMouseLeave(tab); }

function handleTabKeyPress(tab, e) {
  if (e.keyCode === 13 || e.keyCode === 32) {
    e.preventDefault();
    handleTabClick(tab);
  }
}

// Right and Left follow the tab ring from the hovered tab, over disabled tabs.
function handleTabKeyDown(tab, e) {
  var link = e.keyCode === 39 ? 'nextTabId' : e.keyCode === 37 ? 'prevTabId' : null;
  if (!link) return;
  e.preventDefault();
  var from = byId(tabsTable().getAttribute('hoveredTabId')) || tab;
  var next = from;
  var count = tabsTable().rows[0].cells.length;
  for (var i = 0; i < count; i++) {
    next = byId(next.getAttribute(link));
    if (!next || !isTabDisabled(next)) break;
  }
  if (!next || next === from) return;
  handleTabMouseLeave(from);
  handleTabMouseEnter(next);
  var container = byId(next.id + '.CaptionCont');
  if (container) container.focus();
}

function placeHoverFrame(button) {
  var frame = byId('ButtonHoverRoundRect');
  var r = button.getBoundingClientRect();
  frame.style.left = (r.left + window.scrollX) + 'px';
  frame.style.top = (r.top + window.scrollY - 1) + 'px';
  frame.style.width = r.width + 'px';
  frame.style.height = (r.height + 1) + 'px';
  // The middle row is as high as the button less the frame's top and bottom rows: a stretched
  // picture would otherwise keep its proportions and grow the frame far beyond the button.
  var middle = Math.max(0, Math.round(r.height + 1) - 6) + 'px';
  ['ml', 'mm', 'mr'].forEach(function (part) { byId('ButtonHoverRoundRect.' + part).style.height = middle; });
}

function handleButtonMouseEnter(button) {
  lastFocusedButton = button;
  if (ignoreMouseOver) return;
  placeHoverFrame(button);
  var caption = byId(button.id + '.Caption');
  if (caption) caption.className = 'button_hover';
  var frame = byId('ButtonHoverRoundRect');
  frame.style.display = '';
  setTimeout(function () { frame.style.opacity = 1; }, 0);
}
function handleButtonMouseLeave(button) {
  if (keepHover) return;
  lastFocusedButton = null;
  var frame = byId('ButtonHoverRoundRect');
  frame.style.opacity = 0;
  var caption = byId(button.id + '.Caption');
  if (caption) caption.className = 'button_normal';
}
function handleButtonMouseDown(button, e) {}
function handleButtonMouseUp(button, e) {}
function handleButtonFocus(caption) {
  var button = byId(caption.id.replace(/\.Caption$/, ''));
  if (!focusRectShown) {
    caption.blur();
    return;
  }
  if (button && !inButtonClick) handleButtonMouseEnter(button);
}
function handleButtonBlur(caption) {
  var button = byId(caption.id.replace(/\.Caption$/, ''));
  if (button) handleButtonMouseLeave(button);
}
function handleButtonKeyPress(button, e) {
  if ((e.keyCode === 13 || e.keyCode === 32) && !inButtonClick) {
    e.preventDefault();
    triggerHostButtonClick(button, e);
  }
}

function triggerHostButtonClick(button, e) {
  if (e && e.stopPropagation) e.stopPropagation();
  inButtonClick = true;
  keepHover = true;
  try {
    var caption = button ? byId(button.id + '.Caption') : null;
    if (caption) caption.focus();
    Promise.resolve(callHost('HandleButtonClick', [button ? button.id : '', button ? String(button.getAttribute('action')) : '']))
      .catch(function (ex) { alert('An exception occurred in the script. Error name: ' + ex.name + '. Error message: ' + ex.message); });
  } catch (ex) {
    alert('An exception occurred in the script. Error name: ' + ex.name + '. Error message: ' + ex.message);
  }
  inButtonClick = false;
  keepHover = false;
  if (button) handleButtonMouseLeave(button);
  ignoreMouseOver = true;
  setTimeout(function () { ignoreMouseOver = false; }, 100);
}

function placeButtonsBar() {
  var bar = byId('buttonsBar');
  var main = byId('mainWindow');
  if (!bar || !main) return;
  bar.style.position = 'absolute';
  bar.style.left = (main.offsetWidth - bar.offsetWidth - 20) + 'px';
  if (lastFocusedButton) placeHoverFrame(lastFocusedButton);
}

// The first control in tab order: the lowest positive tab index below 255, generators excluded.
function focusFirstControl() {
  var best = null;
  var all = document.querySelectorAll('[tabindex]');
  for (var i = 0; i < all.length; i++) {
    var el = all[i];
    if (el.id === 'firstTabEventGenerator' || el.id === 'lastTabEventGenerator') continue;
    if (el.tabIndex <= 0 || el.tabIndex >= 255 || el.offsetParent === null) continue;
    if (!best || el.tabIndex < best.tabIndex) best = el;
  }
  if (best) best.focus();
}

function leavePage(direction) {
  try {
    if (tabKeyPressed) {
      window.status = 'TabbedNav: ' + direction;
      Promise.resolve(callHost(direction, [])).catch(function (e) { setStatus('TabbedNav', e); });
    } else {
      window.status = 'TabbedNav: first control';
      focusFirstControl();
    }
  } catch (e) {
    setStatus('TabbedNav', e);
  }
}
function selectPrevControl() { leavePage('selectPrevControl'); }
function selectNextControl() { leavePage('selectNextControl'); }

document.addEventListener('keyup', function (e) {
  if (e.keyCode !== 9 && e.key !== 'Tab') return;
  tabKeyPressed = true;
  if (tabKeyTimer) clearTimeout(tabKeyTimer);
  tabKeyTimer = setTimeout(function () { tabKeyPressed = false; tabKeyTimer = null; }, 500);
}, true);

function initNav(activeTabId) {
  try {
    Promise.resolve(callHost('OnDocumentLoaded', [])).catch(function () {});
  } catch (e) {
  }
  var left = byId('backgroundImgL'), right = byId('backgroundImgR');
  if (left) byId('backgroundL').style.width = left.width + 'px';
  if (right) byId('backgroundR').style.width = right.width + 'px';
  if (left) byId('mainWindow').style.height = left.height + 'px';
  hideFocusRect();
  setActiveTab(activeTabId);
  placeButtonsBar();
  window.addEventListener('resize', placeButtonsBar);
}
