"""zentar: page templates and business rules shared by Corvane applications (a small stand-in)."""
