// Behaviour of the pages beyond what htmx does, kept out of the markup so
// that the content security policy can forbid inline code.
//
// A form with data-nach-erfolg="entfernen" disappears after its request
// succeeded (the archive button of a check's result); one with "leeren" is
// emptied for the next entry (the participant form); with "aktualisieren"
// the page's content is loaded again in place, so that everything the
// request changed shows (the archive button of a post page: its status,
// the dossier and the insights reminder).
document.addEventListener("htmx:afterRequest", function (event) {
  var form = event.detail.elt;
  if (!event.detail.successful || !form || form.tagName !== "FORM") return;
  // The reload below is sent on behalf of the form too; it is no new submit.
  if (event.detail.requestConfig && event.detail.requestConfig.verb === "get") return;
  var after = form.getAttribute("data-nach-erfolg");
  if (after === "entfernen") form.remove();
  else if (after === "leeren") form.reset();
  else if (after === "aktualisieren") {
    // A reload that fails is told next to the form, which then still
    // stands; one that succeeds moves the focus to what changed, so that
    // keyboard and screen reader users are not left at the page's top.
    focusAfterSettle = true;
    htmx.ajax("GET", window.location.pathname,
              { source: form, target: ".page", select: ".page", swap: "outerHTML" });
  }
});

// After htmx has settled the reloaded page (it restores the focus of its
// own then), the focus goes to the element marked data-nach-aktualisierung.
var focusAfterSettle = false;
// The archive answer's own swap settles first; the mark waits for the page.
document.addEventListener("htmx:afterSettle", function () {
  if (!focusAfterSettle) return;
  var changed = document.querySelector(".page [data-nach-aktualisierung]");
  if (!changed) return;
  focusAfterSettle = false;
  changed.focus();
});

// htmx leaves answers of 400 and above out of the page. Their text (plain
// German, as every error answer of the service) is shown right after the
// form that sent the request, announced to screen readers, and removed
// when the form is sent again.
function formOf(event) {
  var elt = event.detail.elt;
  return elt && (elt.tagName === "FORM" ? elt : elt.closest("form"));
}

function showFormError(form, text) {
  var box = form.nextElementSibling;
  if (!box || !box.hasAttribute("data-formularfehler")) {
    box = document.createElement("p");
    box.className = "fehler";
    box.setAttribute("role", "alert");
    box.setAttribute("data-formularfehler", "");
    form.after(box);
  }
  box.textContent = text;
}

function clearFormError(form) {
  var box = form.nextElementSibling;
  if (box && box.hasAttribute("data-formularfehler")) box.remove();
}

document.addEventListener("htmx:beforeRequest", function (event) {
  var form = formOf(event);
  if (form) clearFormError(form);
});

document.addEventListener("htmx:responseError", function (event) {
  focusAfterSettle = false;
  var form = formOf(event);
  if (!form) return;
  var xhr = event.detail.xhr;
  var type = xhr.getResponseHeader("Content-Type") || "";
  var text = type.indexOf("text/plain") === 0 ? xhr.responseText.trim() : "";
  showFormError(form, text || "Anfrage fehlgeschlagen (Status " + xhr.status + ").");
});

document.addEventListener("htmx:sendError", function (event) {
  focusAfterSettle = false;
  var form = formOf(event);
  if (form) showFormError(form, "Keine Verbindung zum Dienst. Bitte erneut versuchen.");
});
