// Behaviour of the pages beyond what htmx does, kept out of the markup so
// that the content security policy can forbid inline code.
//
// A form with data-nach-erfolg="entfernen" disappears after its request
// succeeded (the archive button); one with "leeren" is emptied for the
// next entry (the participant form).
document.addEventListener("htmx:afterRequest", function (event) {
  var form = event.detail.elt;
  if (!event.detail.successful || !form || form.tagName !== "FORM") return;
  var after = form.getAttribute("data-nach-erfolg");
  if (after === "entfernen") form.remove();
  else if (after === "leeren") form.reset();
});
