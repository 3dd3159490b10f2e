// The update banner: shown only for a newer version whose download page lies under the maker's
// own prefix, the same prefix the program checks.
(function () {
  "use strict";
  var prefix = "@FV_UPDATE_PAGE_PREFIX@";
  fetch("/update", { cache: "no-store" }).then(function (r) {
    if (!r.ok) throw new Error("update check failed");
    return r.json();
  }).then(function (u) {
    if (!u || u.available !== true || typeof u.page !== "string" || u.page.indexOf(prefix) !== 0) return;
    var a = document.getElementById("zr5upd");
    a.href = u.page;
    a.textContent = "⬆ New version " + u.version + " is available (you have " + u.current + ") — click to download";
    a.hidden = false;
  }).catch(function () {});
})();
