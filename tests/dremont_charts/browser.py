"""Chart pages in headless Chromium through the host application (tests/browser_support.py): the
page records console warnings and script errors from its head on, and after the charts had time to
draw it hands over what each chart container holds."""
from __future__ import annotations

HEAD = """<script>
window.__dwWarnings = [];
(function(){
  var warn = console.warn;
  console.warn = function(){
    window.__dwWarnings.push(Array.prototype.map.call(arguments, function(a){
      try { return typeof a === 'string' ? a : JSON.stringify(a); } catch (e) { return String(a); }
    }).join(' '));
    return warn.apply(console, arguments);
  };
  window.addEventListener('error', function(e){ window.__dwWarnings.push('error: ' + e.message); });
})();
// The answer pages insert a fragment and then run its scripts, as the NL Chat front end does.
function dwInsert(target, fragment){
  target.innerHTML = fragment;
  Array.prototype.forEach.call(target.querySelectorAll('script'), function(old){
    var s = document.createElement('script');
    Array.prototype.forEach.call(old.attributes, function(a){ s.setAttribute(a.name, a.value); });
    s.text = old.text;
    old.parentNode.replaceChild(s, old);
  });
}
</script>"""

SCENARIO = """window.addEventListener('load', function(){ setTimeout(function(){
  var containers = dw.$$('.plotly-graph-div').map(function(el){
    return {id: el.id, nodes: el.querySelectorAll('.svg-container, svg, canvas').length,
            height: el.clientHeight, traces: (el.data || []).length};
  });
  dw.done({warnings: window.__dwWarnings, containers: containers, plotly: !!window.Plotly,
           loaders: dw.$$('script[data-dw-plotly-loader="1"]').length});
}, %d); });"""


def scenario(wait_ms: int = 4000) -> str:
    return SCENARIO % wait_ms
