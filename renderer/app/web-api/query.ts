// A request path with its query: arrays as name[0], name[1]...; objects as
// name[member], recursively; booleans as 1 and 0; undefined adds nothing.
type QueryValue = string | number | boolean | null | undefined | QueryValue[] | { [name: string]: QueryValue };

function append(params: URLSearchParams, name: string, value: QueryValue): void {
  if (value === undefined) return;
  if (Array.isArray(value)) {
    value.forEach((item, index) => append(params, `${name}[${index}]`, item));
  } else if (value !== null && typeof value === "object") {
    for (const [member, item] of Object.entries(value)) append(params, `${name}[${member}]`, item);
  } else if (typeof value === "boolean") {
    params.append(name, value ? "1" : "0");
  } else {
    params.append(name, value === null ? "" : String(value));
  }
}

export function withQuery(path: string, parameters?: Record<string, QueryValue>): string {
  if (!parameters) return path;
  const params = new URLSearchParams();
  for (const [name, value] of Object.entries(parameters)) append(params, name, value);
  const text = params.toString();
  return text ? `${path}?${text}` : path;
}
