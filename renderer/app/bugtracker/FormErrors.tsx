import { AlertTriangle } from "lucide-react";

// The messages of a failed send that belong to no field of the form.
export function FormWarning({ messages }: { messages: string[] }) {
  if (messages.length === 0) return null;
  return (
    <div role="alert" className="flex gap-2 rounded border border-amber-500/40 bg-amber-500/10 p-3 text-sm" data-testid="form-warning">
      <AlertTriangle className="size-4 shrink-0 text-amber-300" />
      <ul>
        {messages.map((message) => (
          <li key={message}>{message}</li>
        ))}
      </ul>
    </div>
  );
}

export function FieldError({ message }: { message?: string }) {
  if (!message) return null;
  return (
    <p className="text-xs text-red-400" data-testid="field-error">
      {message}
    </p>
  );
}
